// keygen, wrap and seal: the suite's RSA key pair, the wrapped product key and sealed
// credentials, in the forms the service reads.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ossl/ossl.hpp"
#include "tools/dashctl/cli.hpp"
#include "tools/dashctl/commands.hpp"

namespace dashctl {

namespace {

// Defaults and bounds for --bits. A value outside 2048 to 16384 is refused as a usage error and
// never reaches OpenSSL.
constexpr int kDefaultBits = 2048;
constexpr int kMinBits = 2048;
constexpr int kMaxBits = 16384;
// The GCM nonce and tag sizes. Both are appended after the ciphertext, so a sealed value is always
// 28 bytes longer than its plaintext.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The reason of OpenSSL's last error, for a message that says more than "failed".
std::string sslReason() {
  // Peeks at the most recent error on this thread's queue, then clears the whole queue, so an
  // earlier failure's error cannot turn up in a later message.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// The three AES key lengths: 128, 192 and 256 bits. gcmFor maps each one to its cipher.
bool isAESKeySize(std::size_t n) {
  return n == 16 || n == 24 || n == 32;
}

// Views the string's bytes as unsigned char for OpenSSL calls. Nothing is copied, so the pointer
// is valid only while s's storage is.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A product key from a raw key file: 16, 24 or 32 bytes.
std::optional<Failure> readProductKey(const std::string& path, std::string& key) {
  // The key bytes are taken exactly as read. A 16-byte key saved with a trailing newline is 17
  // bytes and is refused.
  ReadResult r = ReadAll(path);
  if (r.failure) return r.failure;
  key = std::move(r.data);
  if (!isAESKeySize(key.size())) {
    // The size is kept before the wipe because the message reports it after the buffer is cleared.
    const std::size_t n = key.size();
    os::Wipe(key);
    return Failed("product key in " + path + " is " + std::to_string(n) +
                  " bytes; it must be 16, 24 or 32 raw bytes (no trailing newline)");
  }
  return std::nullopt;
}

// keygen

constexpr FlagSpec kKeygenFlags[] = {{"out"}, {"bits"}, {"force", false}};

constexpr const char* kKeygenHelp =
    "Usage: dashctl keygen --out DIR [--bits 2048] [--force]\n"
    "\n"
    "Generates the suite's RSA key pair as PKCS #1 PEM files:\n"
    "  DIR/epublickey.pem   \"RSA PUBLIC KEY\"\n"
    "  DIR/eprivatekey.pem  \"RSA PRIVATE KEY\", mode 0600\n"
    "DIR is created when missing. Existing key files are kept unless --force is given: a new\n"
    "pair cannot unwrap a product key wrapped under the old one.\n"
    "\n"
    "  --out DIR    directory of the key files\n"
    "  --bits N     modulus size, 2048 to 16384 (default 2048)\n"
    "  --force      replace existing key files\n";

// Encodes the key as type-specific PEM, which for RSA is the PKCS #1 form; selection picks the
// public half or the full pair. The buffer OpenSSL allocates is copied into pem and cleared before
// it is freed, since for the pair it holds secret material.
std::optional<Failure> encodePem(EVP_PKEY* key, int selection, std::string& pem) {
  ossl::EncoderCtxPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    return Failed("encoding the key failed: " + sslReason());
  }
  pem.assign(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return std::nullopt;
}

// Flag checks and existence checks come before the slow key generation, so a bad flag or an
// existing pair fails fast. Example: --bits 3072 passes, "3072k" fails the end check, and "1024"
// fails the range check, both as usage errors.
std::optional<Failure> runKeygen(const Flags& flags) {
  if (auto f = Require(flags, "out")) return f;
  int bits = kDefaultBits;
  if (flags.Has("bits")) {
    const std::string text = flags.Get("bits");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
    if (ec != std::errc() || end != text.data() + text.size() || bits < kMinBits ||
        bits > kMaxBits) {
      return UsageError("--bits must be a number from 2048 to 16384, not \"" + text + "\"");
    }
  }
  const std::filesystem::path dir = flags.Get("out");
  const std::string pubPath = (dir / "epublickey.pem").string();
  const std::string privPath = (dir / "eprivatekey.pem").string();
  std::error_code ec;
  // Succeeds quietly when dir already exists. Only a real failure, such as a file standing in the
  // way, sets ec.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failed("create " + dir.string() + ": " + ec.message());
  // Both paths are checked, so either key file alone, left over from before, stops keygen unless
  // --force is given.
  if (!flags.Has("force")) {
    for (const std::string& path : {pubPath, privPath}) {
      if (std::filesystem::exists(path, ec)) {
        return Failed(path + " exists; give --force to replace the key pair");
      }
    }
  }

  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // Each step runs only if the previous one returned 1. raw is filled only by a successful
  // generate and is handed to key just below for freeing.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return Failed("generating the key pair failed: " + sslReason());
  }
  ossl::PKeyPtr key(raw);
  std::string pubPem, privPem;
  // The public PEM holds only the public half. The private PEM holds the full pair, from which the
  // public key can also be recovered.
  if (auto f = encodePem(key.get(), EVP_PKEY_PUBLIC_KEY, pubPem)) return f;
  if (auto f = encodePem(key.get(), EVP_PKEY_KEYPAIR, privPem)) return f;
  // The private key first: a public key alone would invite wrapping under a lost pair.
  std::optional<Failure> f = WriteFile(privPath, privPem, 0600);
  // The private PEM is wiped whether or not the write succeeded, before the early return.
  os::Wipe(privPem);
  if (f) return f;
  // The public file is written only after the private one is on disk, so a failure at this point
  // leaves at most the private file.
  return WriteFile(pubPath, pubPem, 0644);
}

// wrap

constexpr FlagSpec kWrapFlags[] = {
    {"pub"}, {"key-file"}, {"random"}, {"save-key"}, {"out"},
};

constexpr const char* kWrapHelp =
    "Usage: dashctl wrap --pub FILE (--key-file F | --random N [--save-key F]) [--out FILE]\n"
    "\n"
    "Wraps a product key under the suite's public key with RSA-OAEP (SHA-256, MGF1 SHA-256,\n"
    "empty label) and writes the raw wrapped bytes: the value of the \"vyrkey\" parameter,\n"
    "of a server key node, or of the file .creds/.encVYRKey.\n"
    "\n"
    "  --pub FILE       PEM public key (PKCS #1 \"RSA PUBLIC KEY\" or \"PUBLIC KEY\")\n"
    "  --key-file F     the product key: a file of 16, 24 or 32 raw bytes\n"
    "  --random N       a fresh random product key of N bytes (16, 24 or 32)\n"
    "  --save-key F     with --random: also write the raw product key to F (mode 0600)\n"
    "  --out FILE       write the wrapped key to FILE instead of standard output\n";

// The decoder fixes no input structure, so it accepts both PKCS #1 and SubjectPublicKeyInfo PEM,
// and it is limited to RSA public keys. raw stays null unless decoding produced a key, which is
// why it is checked as well. The error queue is cleared because the message names the file
// instead.
std::optional<Failure> readPublicKey(const std::string& path, ossl::PKeyPtr& key) {
  ReadResult r = ReadAll(path);
  if (r.failure) return r.failure;
  EVP_PKEY* raw = nullptr;
  ossl::DecoderCtxPtr dec(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA",
                                                        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  const auto* p = bytes(r.data);
  std::size_t len = r.data.size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &p, &len) != 1 || raw == nullptr) {
    ERR_clear_error();
    return Failed(path + " holds no PEM RSA public key");
  }
  key.reset(raw);
  return std::nullopt;
}

// Works in two passes. The first encrypt call, with a null output, only reports the size needed in
// n (e.g. 256 bytes for a 2048-bit key). The buffer is sized to that, the second call writes and
// sets n to the actual length, and the resize trims to it.
std::optional<Failure> oaepWrap(EVP_PKEY* pub, std::string_view productKey, std::string& wrapped) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  std::size_t n = 0;
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &n, bytes(productKey), productKey.size()) == 1;
  // If an earlier step failed, the buffer stays empty and the second encrypt call is skipped by
  // short-circuit.
  wrapped.assign(ok ? n : 0, '\0');
  ok = ok && EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &n,
                              bytes(productKey), productKey.size()) == 1;
  if (!ok) return Failed("wrapping failed: " + sslReason());
  wrapped.resize(n);
  return std::nullopt;
}

// All flag checks, including parsing --random, run before any file is read. OneOf demands exactly
// one of --key-file and --random.
std::optional<Failure> runWrap(const Flags& flags) {
  if (auto f = Require(flags, "pub")) return f;
  if (auto f = OneOf(flags, {"key-file", "random"})) return f;
  if (flags.Has("save-key") && !flags.Has("random")) {
    return UsageError("--save-key goes with --random");
  }
  std::size_t size = 0;
  if (flags.Has("random")) {
    const std::string text = flags.Get("random");
    // Example: --random 24 gives a 24-byte key, while "24x" or "20" are usage errors.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size() || !isAESKeySize(size)) {
      return UsageError("--random must be 16, 24 or 32, not \"" + text + "\"");
    }
  }
  ossl::PKeyPtr pub;
  if (auto f = readPublicKey(flags.Get("pub"), pub)) return f;

  std::string productKey;
  if (flags.Has("key-file")) {
    if (auto f = readProductKey(flags.Get("key-file"), productKey)) return f;
  } else {
    // A fresh key from OpenSSL's random generator. On failure the buffer is wiped anyway and
    // nothing is written.
    productKey.assign(size, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(productKey.data()), static_cast<int>(size)) !=
        1) {
      os::Wipe(productKey);
      return Failed("no random bytes: " + sslReason());
    }
  }
  std::string wrapped;
  std::optional<Failure> f = oaepWrap(pub.get(), productKey, wrapped);
  // Saved before the wrapped key is written: a wrapped key whose product key is lost is of no
  // use to anyone.
  if (!f && flags.Has("save-key")) f = WriteFile(flags.Get("save-key"), productKey, 0600);
  // The product key is wiped on every path once wrapping is done, whether wrapping or saving
  // failed.
  os::Wipe(productKey);
  if (f) return f;
  // An absent --out gives an empty path, which sends the raw wrapped bytes to standard output.
  return WriteOutput(flags.Get("out"), wrapped);
}

// seal

constexpr FlagSpec kSealFlags[] = {{"key-file"}, {"in"}, {"text"}, {"out"}};

constexpr const char* kSealHelp =
    "Usage: dashctl seal --key-file F [--in FILE | --text T] [--out FILE]\n"
    "\n"
    "Seals a credential (the \"DB_CRED\" parameter, for one) under the product key with\n"
    "AES-GCM and a fresh random nonce, and writes the raw bytes ciphertext, tag (16 bytes),\n"
    "nonce (12 bytes). The input is taken byte for byte: a trailing newline is sealed too.\n"
    "\n"
    "  --key-file F   the product key: a file of 16, 24 or 32 raw bytes\n"
    "  --in FILE      the credential from FILE (\"-\", or neither flag: standard input)\n"
    "  --text T       the credential as given on the command line\n"
    "  --out FILE     write the sealed value to FILE instead of standard output\n";

// Any size other than 16 or 24 selects AES-256. Callers pass only sizes that readProductKey has
// checked.
const EVP_CIPHER* gcmFor(std::size_t keySize) {
  return keySize == 16 ? EVP_aes_128_gcm() : keySize == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// The result is laid out as ciphertext, then the 16-byte tag, then the 12-byte nonce, with no
// associated data. GCM output is as long as its input, so a 5-byte credential seals to 5 + 16 + 12
// = 33 bytes. The extra EVP_MAX_BLOCK_LENGTH of room is trimmed by the resize.
std::optional<Failure> gcmSeal(std::string_view key, std::string_view plain, std::string& sealed) {
  unsigned char nonce[kNonceSize];
  unsigned char tag[kTagSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Failed("no random bytes: " + sslReason());
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string ct(plain.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  int n = 0;
  int last = 0;
  // The cipher is chosen first, then the nonce length is set, and only then are the key and nonce
  // supplied in a second init. The tag can be read only after the final call.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), gcmFor(key.size()), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &n, bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + n, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return Failed("sealing failed: " + sslReason());
  ct.resize(static_cast<std::size_t>(n + last));
  sealed = std::move(ct);
  sealed.append(reinterpret_cast<const char*>(tag), sizeof tag);
  sealed.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  return std::nullopt;
}

// At most one of --in and --text may be given. With neither, the credential is read from standard
// input ("-").
std::optional<Failure> runSeal(const Flags& flags) {
  if (auto f = Require(flags, "key-file")) return f;
  if (auto f = OneOf(flags, {"in", "text"}, true)) return f;
  std::string key;
  if (auto f = readProductKey(flags.Get("key-file"), key)) return f;
  std::string plain;
  if (flags.Has("text")) {
    plain = flags.Get("text");
  } else {
    ReadResult r = ReadAll(flags.Has("in") ? flags.Get("in") : "-");
    // The key is already in memory here, so it is wiped before this early return.
    if (r.failure) {
      os::Wipe(key);
      return r.failure;
    }
    plain = std::move(r.data);
  }
  std::string sealed;
  // Key and plaintext are both wiped before the result is checked, so neither outlives the seal on
  // any path.
  std::optional<Failure> f = gcmSeal(key, plain, sealed);
  os::Wipe(key);
  os::Wipe(plain);
  if (f) return f;
  return WriteOutput(flags.Get("out"), sealed);
}

}  // namespace

// Each entry point binds its command name, flag table, help text and body to RunCommand, which
// parses the flags and turns a Failure into the exit status.
int Keygen(std::span<char* const> args) {
  return RunCommand("keygen", args, kKeygenFlags, kKeygenHelp, runKeygen);
}

int Wrap(std::span<char* const> args) {
  return RunCommand("wrap", args, kWrapFlags, kWrapHelp, runWrap);
}

int Seal(std::span<char* const> args) {
  return RunCommand("seal", args, kSealFlags, kSealHelp, runSeal);
}

}  // namespace dashctl
