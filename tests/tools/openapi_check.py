#!/usr/bin/env python3
"""Checks recorded exchanges with the daemon against its OpenAPI document.

usage: openapi_check.py DOCUMENT EXCHANGES

EXCHANGES holds one JSON object per line: method, target (path and query as sent),
requestContentType, requestBody, auth ("none", "role" for a genuine token of `role`, or
another word), role, status, headers (names in lower case) and body.

For each exchange: the operation is found by path and method (or the router's own answer of
the document's x-router), the response by status; the documented headers, the Content-Type
and the body are checked, the body against its schema (JSON Schema 2020-12, $refs resolved
into the document's components); a successful request's JSON or form body must fit the
request schema; a genuine token must be refused with ErrAccessDenied exactly when its role is
not in the operation's x-roles. Then every operation must have been exercised with a
success, an error, no token, and every role the bearer scheme knows, and every router answer
at least once. Exit status 0 when all holds, 1 otherwise, with one line per fault.
"""

import json
import sys
import urllib.parse

import jsonschema
import yaml

SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema"
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def _content_schema(validator, content_schema, instance, schema):
    # JSON Schema leaves contentSchema to the application: a string that holds JSON is
    # decoded and checked here, so that a JSON body sent as text is still checked.
    if schema.get("contentMediaType") != "application/json" or not isinstance(instance, str):
        return
    try:
        decoded = json.loads(instance)
    except ValueError as e:
        yield jsonschema.ValidationError(f"text is not JSON: {e}")
        return
    yield from validator.descend(decoded, content_schema)


_closed = jsonschema.Draft202012Validator.VALIDATORS["additionalProperties"]


def _closed_in_order(validator, additional, instance, schema):
    # A closed record (additionalProperties: false) is one the daemon builds, and it writes
    # the keys in the order of its fields: the order of "properties".
    yield from _closed(validator, additional, instance, schema)
    if additional is not False or not isinstance(instance, dict):
        return
    declared = list(schema.get("properties", {}))
    keys = [k for k in instance if k in declared]
    if keys != sorted(keys, key=declared.index):
        yield jsonschema.ValidationError(f"keys in the order {keys}, declared {declared}")


Validator = jsonschema.validators.extend(
    jsonschema.Draft202012Validator,
    {"contentSchema": _content_schema, "additionalProperties": _closed_in_order},
)


class Document:
    def __init__(self, doc):
        self.doc = doc
        self._validators = {}
        self.check_schemas()

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(yaml.safe_load(f))

    def resolve(self, node):
        """Follows a $ref of a non-schema object (response, header, request body)."""
        seen = 0
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"only local references are supported: {ref}")
            node = self.doc
            for name in ref[2:].split("/"):
                node = node[name.replace("~1", "/").replace("~0", "~")]
            seen += 1
            if seen > 20:
                raise ValueError(f"reference loop at {ref}")
        return node

    def errors(self, schema, instance):
        """The schema's complaints about instance, as texts."""
        key = id(schema)
        if key not in self._validators:
            # The schema in a root that holds the components, so that "#/components/..."
            # resolves from anywhere in it.
            root = {"$schema": SCHEMA_DIALECT, "components": self.doc.get("components", {}),
                    "allOf": [schema]}
            self._validators[key] = Validator(root)
        out = []
        for e in self._validators[key].iter_errors(instance):
            where = "/".join(str(p) for p in e.absolute_path) or "(body)"
            out.append(f"{where}: {e.message}" + _sub_errors(e))
        return out

    def schemas(self):
        """Every schema of the document: components and the inline ones."""
        comps = self.doc.get("components", {})
        for name, s in comps.get("schemas", {}).items():
            yield f"components/schemas/{name}", s

        def walk(node, where):
            if isinstance(node, dict):
                for k, v in node.items():
                    if k == "schema" and isinstance(v, dict):
                        yield f"{where}/schema", v
                    elif k != "schemas":
                        yield from walk(v, f"{where}/{k}")
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    yield from walk(v, f"{where}/{i}")

        yield from walk(self.doc.get("paths", {}), "paths")
        yield from walk({k: v for k, v in comps.items() if k != "schemas"}, "components")

    def check_schemas(self):
        for where, s in self.schemas():
            try:
                Validator.check_schema(s)
            except jsonschema.SchemaError as e:
                raise ValueError(f"{where}: not a valid schema: {e.message}") from None

    def operations(self):
        for path, item in self.doc.get("paths", {}).items():
            for method in METHODS:
                if method in item:
                    yield path, method, item[method]

    def route(self, method, path, status):
        """What answers the request: ("operation", path, method, op) or ("router", key)."""
        router = self.doc.get("x-router", {})
        if str(status) in router.get("anyRequest", {}):
            return ("router", f"anyRequest {status}")
        paths = self.doc.get("paths", {})
        m = method.lower()
        if path in paths:
            if m in paths[path]:
                return ("operation", path, m, paths[path][m])
            return ("router", "otherMethod")
        if path.endswith("/") and path[:-1] in paths:
            return ("router", "redirect" if m in paths[path[:-1]] else "otherMethod")
        if not _canonical(path):
            return ("router", "redirect")
        return ("router", "unknownPath")

    def router_response(self, key):
        router = self.doc.get("x-router", {})
        if key.startswith("anyRequest "):
            return self.resolve(router["anyRequest"][key.split()[1]])
        return self.resolve(router[key])


def _sub_errors(e):
    # For anyOf/oneOf failures, the first complaint of each branch tells what was wrong.
    if not e.context:
        return ""
    parts = sorted({f"{'/'.join(str(p) for p in c.absolute_path)}: {c.message}"
                    for c in e.context})
    return " [" + "; ".join(parts[:4]) + (" ..." if len(parts) > 4 else "") + "]"


def _canonical(path):
    if not path.startswith("/"):
        return False
    segments = path[1:].split("/")
    for i, s in enumerate(segments):
        if s in (".", ".."):
            return False
        if s == "" and i != len(segments) - 1:
            return False
    return True


def _error_code(ex):
    try:
        return json.loads(ex["body"])["error"]["code"]
    except (ValueError, KeyError, TypeError):
        return None


def check_response(doc, response, ex):
    """Faults of one reply against one documented response."""
    faults = []
    headers = ex.get("headers", {})
    for name, h in response.get("headers", {}).items():
        h = doc.resolve(h)
        value = headers.get(name.lower())
        if value is None:
            if h.get("required"):
                faults.append(f"header {name} missing")
            continue
        if "schema" in h:
            faults += [f"header {name}: {e}" for e in doc.errors(h["schema"], value)]

    content = response.get("content")
    body = ex.get("body", "")
    ctype = headers.get("content-type")
    if not content:
        if body or ctype is not None:
            faults.append(f"no body documented, got Content-Type {ctype!r} and body {body[:200]!r}")
        return faults
    if ctype is None:
        # An empty body carries no Content-Type; it must be what a text medium allows.
        if body:
            faults.append("a body without Content-Type")
            return faults
        text = [t for t in content if t.startswith("text/plain")]
        if not text:
            faults.append(f"empty body where {sorted(content)} is documented")
            return faults
        ctype = text[0]
    media = content.get(ctype)
    if media is None:
        faults.append(f"Content-Type {ctype!r} not documented (documented: {sorted(content)})")
        return faults
    if ctype.startswith("application/json"):
        if not body.endswith("\n"):
            faults.append("a JSON body that does not end with a line feed")
        try:
            instance = json.loads(body)
        except ValueError as e:
            faults.append(f"body is not JSON ({e}): {body[:200]!r}")
            return faults
    else:
        instance = body
    if "schema" in media:
        faults += doc.errors(media["schema"], instance)
    return faults


def check_request(doc, op, ex):
    """A successful request's JSON or form body must fit the documented request body."""
    content = doc.resolve(op.get("requestBody", {})).get("content", {})
    ctype = ex.get("requestContentType")
    text = ex.get("requestBody", "")
    if ctype not in content or not text.strip() or "schema" not in content[ctype]:
        return []
    if ctype == "application/x-www-form-urlencoded":
        value = {k: v[0] for k, v in urllib.parse.parse_qs(text).items()}
    else:
        try:
            # Some routes read only the first value of the body: what follows is not theirs.
            value, _ = json.JSONDecoder().raw_decode(text.lstrip())
        except ValueError as e:
            return [f"request accepted but is not JSON: {e}"]
    return [f"request {e}" for e in doc.errors(content[ctype]["schema"], value)]


def check_roles(op, ex):
    if ex.get("auth") != "role" or "x-roles" not in op or op.get("security") == []:
        return []
    role = ex.get("role")
    denied = ex.get("status") == 401 and _error_code(ex) == "ErrAccessDenied"
    if role in op["x-roles"] and denied:
        return [f"role {role!r} is in x-roles {op['x-roles']} but was refused"]
    if role not in op["x-roles"] and not denied:
        return [f"role {role!r} is not in x-roles {op['x-roles']} but got status "
                f"{ex.get('status')} (not ErrAccessDenied)"]
    return []


def check_exchange(doc, ex):
    """Faults of one exchange, as texts (empty: it fits the document)."""
    path = ex["target"].split("?", 1)[0]
    status = ex["status"]
    found = doc.route(ex["method"], path, status)
    if found[0] == "router":
        faults = check_response(doc, doc.router_response(found[1]), ex)
        return [f"router {found[1]}: {f}" for f in faults]
    _, _, _, op = found
    response = op.get("responses", {}).get(str(status))
    if response is None:
        return [f"status {status} not documented for {ex['method']} {path} "
                f"(documented: {sorted(op.get('responses', {}))})"]
    faults = check_response(doc, doc.resolve(response), ex)
    if 200 <= status < 300:
        faults += check_request(doc, op, ex)
    faults += check_roles(op, ex)
    return faults


def check_coverage(doc, exchanges):
    """What the exchanges left unexercised: faults, and notes on documented responses."""
    faults, notes = [], []
    schemes = doc.doc.get("components", {}).get("securitySchemes", {})
    known_roles = set()
    for s in schemes.values():
        known_roles.update(s.get("x-known-roles", []))
    routed = [(doc.route(ex["method"], ex["target"].split("?", 1)[0], ex["status"]), ex)
              for ex in exchanges]
    for path, method, op in doc.operations():
        name = f"{method.upper()} {path}"
        mine = [ex for r, ex in routed if r[0] == "operation" and r[1] == path and r[2] == method]
        near = [ex for r, ex in routed if r[0] == "router"
                and ex["target"].split("?", 1)[0].rstrip("/") == path]
        if not any(200 <= ex["status"] < 300 for ex in mine):
            faults.append(f"{name}: no success exercised")
        if not any(ex["status"] >= 400 for ex in mine + near):
            faults.append(f"{name}: no error exercised")
        if op.get("security") != []:
            if not any(ex.get("auth") == "none" and ex["status"] == 401 for ex in mine):
                faults.append(f"{name}: never called without a token")
            missing = known_roles - {ex.get("role") for ex in mine if ex.get("auth") == "role"}
            if missing:
                faults.append(f"{name}: never called with the roles {sorted(missing)}")
        seen = {str(ex["status"]) for ex in mine}
        for status in op.get("responses", {}):
            if status not in seen:
                notes.append(f"{name}: response {status} documented, not exercised")
    router = doc.doc.get("x-router", {})
    keys = [k for k in router if k != "anyRequest"]
    keys += [f"anyRequest {s}" for s in router.get("anyRequest", {})]
    used = {r[1] for r, _ in routed if r[0] == "router"}
    for key in keys:
        if key not in used:
            faults.append(f"x-router {key}: never exercised")
    return faults, notes


def read_exchanges(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if line.strip():
                try:
                    out.append(json.loads(line))
                except ValueError as e:
                    raise ValueError(f"{path}:{n}: not JSON: {e}") from None
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    doc = Document.load(argv[1])
    exchanges = read_exchanges(argv[2])
    if not exchanges:
        print(f"{argv[2]}: no exchanges recorded")
        return 1
    faults = []
    for n, ex in enumerate(exchanges, 1):
        for f in check_exchange(doc, ex):
            faults.append(f"exchange {n} ({ex['method']} {ex['target'][:80]} -> "
                          f"{ex['status']}): {f}")
    coverage, notes = check_coverage(doc, exchanges)
    faults += coverage
    for n in notes:
        print(f"note: {n}")
    for f in faults:
        print(f"FAULT: {f}")
    print(f"{len(exchanges)} exchanges, {sum(1 for _ in doc.operations())} operations, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
