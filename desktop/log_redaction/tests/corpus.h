#pragma once
// Generated log texts for the property tests and the benchmark: ordinary lines, lines with
// planted secrets (returned so a test can look for them), and the adversarial one-line text.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corvane::log_redaction::testing {

struct Planted {
  std::string text;
  std::vector<std::string> secrets;  // substrings that must not survive redaction
};

inline std::string random_chars(std::mt19937& rng, const std::string& alphabet, size_t n) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(rng)]);
  return s;
}

inline const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline const std::string kLowerHex = "0123456789abcdef";

/// A text of `lines` ordinary lines that holds nothing to redact.
inline std::string benign_text(uint32_t seed, size_t lines) {
  static const std::vector<std::string> words = {
      "backend", "started", "in",    "ready",   "served", "request", "took",  "ms",
      "the",     "worker",  "queue", "drained", "café",   "東京",    "naïve", "ok",
      "status",  "200",     "retry", "later",   "(done)", "[main]",  "42",    "—",
      "step",    "three",   "of",    "five",    "Ready.", "Done,",   "x1",    "été"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> len(3, 14);
  std::string out;
  for (size_t l = 0; l < lines; ++l) {
    int n = len(rng);
    for (int w = 0; w < n; ++w) {
      if (w > 0) out.push_back(' ');
      out += words[pick(rng)];
    }
    out.push_back('\n');
  }
  return out;
}

inline constexpr int kPlantedKinds = 26;

/// One line carrying secret number `kind` (0..kPlantedKinds-1) with a random body.
inline Planted planted_line(std::mt19937& rng, int kind) {
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string body = random_chars(rng, kAlnum, 24) + "Q7";
  std::string hex = random_chars(rng, kLowerHex, 32);
  std::string name = "zed" + random_chars(rng, "abcdefghijklmnopqrstuvwxyz", 5);
  auto vendor = [&](const std::string& token, const std::string& secret) {
    return Planted{"using " + token + " for calls", {secret}};
  };
  switch (kind) {
    case 0:
      return vendor("sk-" + body, body);
    case 1: {
      std::string id = "AKIA" + random_chars(rng, upper, 16);
      return vendor(id, id);
    }
    case 2: {
      std::string id = "ASIA" + random_chars(rng, upper, 16);
      return vendor(id, id);
    }
    case 3:
      return vendor("ghp_" + body, body);
    case 4:
      return vendor("github_pat_" + body, body);
    case 5:
      return vendor("xoxb-" + body, body);
    case 6:
      return vendor("dapi" + hex, hex);
    case 7: {
      std::string key = random_chars(rng, kAlnum + "_-", 35);
      return vendor("AIza" + key, key);
    }
    case 8:
      return vendor("sk_live_" + body, body);
    case 9:
      return vendor("glpat-" + body, body);
    case 10:
      return vendor("hf_" + body + "abcd", body);
    case 11:
      return vendor("dose" + hex, hex);
    case 12: {
      std::string a = random_chars(rng, kAlnum, 20), b = random_chars(rng, kAlnum, 30);
      return Planted{"mail key SG." + a + "." + b + " set", {a, b}};
    }
    case 13:
      return vendor("ATATT" + body, body);
    case 14:
      return vendor("xapp-" + body, body);
    case 15: {
      std::string jwt = "eyJ" + random_chars(rng, kAlnum, 20) + "." +
                        random_chars(rng, kAlnum, 30) + "." + random_chars(rng, kAlnum, 25);
      return {"jwt " + jwt + " accepted", {jwt.substr(3)}};
    }
    case 16: {
      std::string key = random_chars(rng, kAlnum, 64);
      return {"-----BEGIN PRIVATE KEY-----\n" + key + "\n-----END PRIVATE KEY-----", {key}};
    }
    case 17:
      return {"login password=" + body + " user=x", {body}};
    case 18:
      return {"{\"client_secret\": \"" + body + "\", \"n\": 1}", {body}};
    case 19:
      return {"db_password: " + body, {body}};
    case 20:
      return {"apiKey='" + body + "' ok", {body}};
    case 21:
      return {"mail to " + name + ".doe@example.org failed", {name}};
    case 22:
      return {"read /home/" + name + "/notes.txt", {name}};
    case 23:
      return {"read C:\\Users\\" + name + "\\Desktop\\a.docx", {name}};
    case 24:
      return {"read c:\\users\\" + name + "\\Desktop\\a.docx", {name}};
    default:
      return {"Authorization: Bearer " + body, {body}};
  }
}

/// An ordinary backend log of about `bytes` bytes: plain and JSON records, paths, URLs and a few
/// secrets, as a failed start-up leaves it.
inline std::string ordinary_log(size_t bytes) {
  std::mt19937 rng(11);
  const std::vector<std::string> templates = {
      "[2025-01-01 10:00:00,123][INFO] uvicorn running on http://127.0.0.1:47080 (Press CTRL+C)",
      "[2025-01-01 10:00:01,001][INFO] loaded config from /srv/app/bot_storage/documents/cfg.yaml",
      "[2025-01-01 10:00:01,002][WARNING] retry 2/5; backend not ready",
      "{\"timestamp\": \"2025-01-01T10:00:02\", \"level\": \"INFO\", \"logger\": \"app\", "
      "\"msg\": \"GET /api/desktop/status 200\", \"duration_ms\": 12}",
      "[2025-01-01 10:00:03,500][ERROR] open /home/alice/Documents/Q3 plan.xlsx failed",
      "Traceback (most recent call last):",
      "  File \"/usr/lib/python3.11/asyncio/runners.py\", line 118, in run",
      "  File \"/srv/app/bot_storage/documents/x.py\", line 3, in <module>",
      "[2025-01-01 10:00:04,000][INFO] request to https://api.example.com/v1/chat/completions ok",
      "[2025-01-01 10:00:04,100][INFO] token_count=512 max_tokens=4096 model=m1",
      "[2025-01-01 10:00:04,200][ERROR] auth failed password=hunter2 user=svc",
      "[2025-01-01 10:00:05,000][INFO] uploaded s3://bucket/raw/2024/events.json in 120 ms",
      "[2025-01-01 10:00:05,100][DEBUG] commit 0123456789abcdef0123456789abcdef01234567 checked",
      "[2025-01-01 10:00:06,000][INFO] worker café started on 東京 queue, naïve mode",
  };
  std::uniform_int_distribution<size_t> pick(0, templates.size() - 1);
  std::string out;
  while (out.size() < bytes) out += templates[pick(rng)] + "\n";
  out.resize(bytes);
  return out;
}

/// The adversarial line: paths, open assignments, bearer paths and unclosed brackets, one line.
inline std::string adversarial_line(size_t bytes) {
  const std::string unit =
      "/mnt/data/a b/c.csv (open [unclosed <x Bearer a/b password={ /home/bob/f.txt "
      "C:\\Users\\bob ";
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

}  // namespace corvane::log_redaction::testing
