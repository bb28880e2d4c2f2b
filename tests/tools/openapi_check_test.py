#!/usr/bin/env python3
"""The checker of tests/tools/openapi_check.py against the real document, with one good
reply per kind and a table of bad ones that it must each refuse, so that a checker that
passes everything fails here.

usage: openapi_check_test.py DOCUMENT
"""

import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openapi_check  # noqa: E402

DOC = None
BASE = "/api/v1/dashboard/"
JSON = {"content-type": "application/json"}
ERROR_HEADERS = {"content-type": "application/json; charset=UTF-8",
                 "x-content-type-options": "nosniff"}


def exchange(route, status, body="", headers=None, method="POST", **extra):
    ex = {"method": method, "target": BASE + route, "status": status,
          "headers": dict(headers or {}), "body": body, "auth": "role", "role": "rootadmin",
          "requestContentType": "application/json", "requestBody": ""}
    ex.update(extra)
    return ex


def error_body(code, message, detail="d"):
    return json.dumps({"error": {"code": code, "message": message, "detail": detail}}) + "\n"


HEALTH = {"agentid": "a", "health": "healthy",
          "serviceHealth": [{"serviceName": "s", "type": "t", "status": "ok",
                             "runningSince": 18446744073709551615,
                             "children": [{"serviceName": "c", "type": "", "status": "",
                                           "runningSince": "then", "AdditionalInfo": None}],
                             "AdditionalInfo": ["x"]}],
          "lastrun": 1}
COUNT = {"agentcount": 2, "countByStatus": [{"status": "healthy", "count": 2}]}
DENIED = error_body("ErrAccessDenied", "Access denied", "Permission denied")

# Replies the daemon does send: each must pass, or the bad ones below prove nothing.
GOOD = {
    "run health": exchange("runhealth", 200, json.dumps(HEALTH) + "\n", JSON,
                           requestBody='{"agentid":"a"}'),
    "count": exchange("getagentcount", 200, json.dumps(COUNT) + "\n", JSON),
    "empty list": exchange("listagent", 200, "null\n", JSON),
    "token refused": exchange("listagent", 401,
                              error_body("ErrTokenInvalidOrExpired",
                                         "Unknown internal error occurred"),
                              ERROR_HEADERS, auth="none"),
    "role refused": exchange("register", 401, DENIED, ERROR_HEADERS),
    "set default refused": exchange("setdefaultdashboardspecconfig", 400, "Invalid JSON \n",
                                    {"content-type": "text/plain; charset=utf-8",
                                     "x-content-type-options": "nosniff"}),
    "no default": exchange("getdefaultdashboardspecconfig", 200),
    "default": exchange("getdefaultdashboardspecconfig", 200,
                        '{"version":3,"fdn":"d","id":"d","agtport":"8000","loglvl":"info"}\n',
                        {"content-type": "text/plain; charset=utf-8"}),
    "liveness": exchange("isalive", 200),
    "wrong method": exchange("isalive", 405, method="GET"),
    "slash added": exchange("isalive/", 301, headers={"location": BASE + "isalive"}),
}


def without(d, *path):
    d = copy.deepcopy(d)
    node = d
    for p in path[:-1]:
        node = node[p]
    del node[path[-1]]
    return d


def with_value(d, value, *path):
    d = copy.deepcopy(d)
    node = d
    for p in path[:-1]:
        node = node[p]
    node[path[-1]] = value
    return d


def changed(name, **fields):
    ex = copy.deepcopy(GOOD[name])
    ex.update(fields)
    return ex


def body(obj):
    return json.dumps(obj) + "\n"


# Each bad reply, and a piece of the fault the checker must name.
BAD = [
    ("a missing key", changed("run health", body=body(without(HEALTH, "lastrun"))),
     "'lastrun' is a required property"),
    ("a missing key deep down",
     changed("run health", body=body(without(HEALTH, "serviceHealth", 0, "children", 0,
                                             "AdditionalInfo"))),
     "serviceHealth/0/children/0"),
    ("a wrong type", changed("count", body=body(with_value(COUNT, "2", "agentcount"))),
     "agentcount: '2' is not of type 'integer'"),
    ("a number out of range",
     changed("count", body=body(with_value(COUNT, 2**32, "countByStatus", 0, "count"))),
     "countByStatus/0/count"),
    ("a null list where none is written",
     changed("run health", body=body(with_value(HEALTH, None, "serviceHealth", 0, "children"))),
     "children"),
    ("an unknown key", changed("count", body=body(dict(COUNT, extra=1))),
     "Additional properties are not allowed"),
    ("keys out of order",
     changed("run health", body=body({k: HEALTH[k] for k in reversed(list(HEALTH))})),
     "keys in the order"),
    ("an unknown status", changed("count", status=418), "status 418 not documented"),
    ("a status the route does not answer", changed("count", status=400),
     "status 400 not documented"),
    ("a wrong Content-Type",
     changed("count", headers={"content-type": "application/json; charset=UTF-8"}),
     "not documented"),
    ("a JSON body without its line feed", changed("empty list", body="null"), "line feed"),
    ("a body that is not JSON", changed("empty list", body="nul\n"), "not JSON"),
    ("an error reply without nosniff",
     changed("token refused", headers={"content-type": "application/json; charset=UTF-8"}),
     "header X-Content-Type-Options missing"),
    ("an error code with another code's message",
     changed("token refused", body=error_body("ErrTokenInvalidOrExpired", "Access denied")),
     "error: {'code': 'ErrTokenInvalidOrExpired', 'message': 'Access denied'"),
    ("an error code the status does not admit",
     changed("token refused", body=error_body("ErrInternalError", "An internal error occurred")),
     "code"),
    ("another plain text", changed("set default refused", body="Invalid json\n"),
     "was expected"),
    ("a body where none is documented", changed("liveness", body="ok",
                                                headers={"content-type": "text/plain"}),
     "no body documented"),
    ("a text body that is not the record",
     changed("default", body='{"version":"3"}\n'), "version"),
    ("an admitted role refused", changed("role refused", role="server",
                                         target=BASE + "register"),
     "is in x-roles"),
    ("a role not admitted let through", changed("count", role="server"),
     "is not in x-roles"),
    ("a request the document does not admit",
     changed("run health", requestBody='{"agentid":7}'), "request"),
    ("a redirect without Location", changed("slash added", headers={}),
     "header Location missing"),
]


class Checker(unittest.TestCase):
    def test_good_replies_pass(self):
        for name, ex in GOOD.items():
            with self.subTest(name):
                self.assertEqual(openapi_check.check_exchange(DOC, ex), [])

    def test_bad_replies_are_refused_with_their_fault(self):
        for name, ex, fault in BAD:
            with self.subTest(name):
                faults = openapi_check.check_exchange(DOC, ex)
                self.assertTrue(any(fault in f for f in faults), f"{fault!r} not in {faults}")

    def test_coverage_names_what_was_left_out(self):
        faults, _ = openapi_check.check_coverage(DOC, list(GOOD.values()))
        text = "\n".join(faults)
        # Exercised with a success but no error, and without most roles.
        self.assertIn("POST /api/v1/dashboard/getagentcount: no error exercised", text)
        self.assertIn("POST /api/v1/dashboard/getagentcount: never called with the roles", text)
        self.assertIn("POST /api/v1/dashboard/delagtdashboardspecconfig: no success exercised",
                      text)
        self.assertIn("x-router unknownPath: never exercised", text)
        self.assertNotIn("POST /api/v1/dashboard/isalive:", text)  # 200 and the 405 on its path


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    DOC = openapi_check.Document.load(sys.argv.pop())
    unittest.main()
