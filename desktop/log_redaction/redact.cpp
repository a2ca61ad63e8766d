#include "corvane/log_redaction/redact.h"

#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/line_breaks.h"
#include "corvane/log_redaction/lines.h"
#include "corvane/log_redaction/path_withhold.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/replace.h"
#include "corvane/log_redaction/secret_assignments.h"
#include "corvane/log_redaction/secrets.h"
#include "corvane/log_redaction/text_buffers.h"
#include "corvane/log_redaction/unicode.h"
#include "corvane/log_redaction/url_continuations.h"
#include "corvane/log_redaction/url_passes.h"

namespace corvane::log_redaction {
namespace {

constexpr std::string_view kControlPlaceholder = "[withheld: control sequence]";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at `i`, or -1.
long escape_value(std::string_view piece, size_t i) {
  if (i + 6 > piece.size() || piece[i] != '\\' || piece[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(piece[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void decode_piece(std::string_view piece, std::string& out) {
  if (piece.empty() || piece[0] != '{') {
    out.append(piece);
    return;
  }
  size_t copied = 0;
  size_t i = 0;
  while (i + 1 < piece.size()) {
    if (piece[i] != '\\') {
      ++i;
      continue;
    }
    if (piece[i + 1] != 'u') {
      i += 2;
      continue;
    }
    long v = escape_value(piece, i);
    if (v < 0) {
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      long w = escape_value(piece, i + 6);
      if (w >= 0xDC00 && w <= 0xDFFF) {
        out.append(piece.substr(copied, i - copied));
        append_utf8(out, static_cast<char32_t>(0x10000 + (v - 0xD800) * 0x400 + (w - 0xDC00)));
        i += 12;
        copied = i;
        continue;
      }
      i += 6;
      continue;
    }
    if (v < 0xDC00 || v > 0xDFFF) {
      if (v == 0x1B || v > 0x7F) {
        out.append(piece.substr(copied, i - copied));
        append_utf8(out, static_cast<char32_t>(v));
        copied = i + 6;
      }
    }
    i += 6;
  }
  out.append(piece.substr(copied));
}

bool is_control_char(char32_t c) { return c == 0x1B || (c >= 0x80 && c <= 0x9F); }

std::string cut_control_line(std::string_view line) {
  size_t off = 0, at = std::string_view::npos;
  while (off < line.size()) {
    size_t n = 0;
    char32_t c = decode_at(line, off, &n);
    if (is_control_char(c)) {
      at = off;
      break;
    }
    off += n;
  }
  if (at == std::string_view::npos) return std::string(line);
  size_t cut = word_start_before(line, at);
  size_t slash = line.substr(0, cut).find_first_of("/\\");
  if (slash != std::string_view::npos) cut = word_start_before(line, slash);
  return std::string(line.substr(0, cut)) + std::string(kControlPlaceholder);
}

}  // namespace

size_t word_start_before(std::string_view text, size_t pos) {
  size_t p = pos;
  while (p > 0) {
    size_t n = 0;
    char32_t c = decode_before(text, p, &n);
    if (is_white_space(c)) return p;
    p -= n;
  }
  return 0;
}

std::string decode_json_escapes(std::string_view text) {
  return per_line(text, [](std::string_view piece) {
    std::string out;
    decode_piece(piece, out);
    return out;
  });
}

std::string withhold_control_sequences(std::string_view text) {
  return replace_all(line_pattern(), text, [](const Match& m, std::string& out) {
    out.append(cut_control_line(m.group(0)));
  });
}

namespace {

// The pipeline. `buffers` gives the whole-text outputs their storage and takes back the texts
// they replace; `assignments` starts knowing nothing; `paths` holds the path walk's sets.
std::string redact_with(std::string_view input, TextBuffers* buffers, AssignmentMemo& assignments,
                        PathWalkScratch& paths) {
  std::string t;
  if (holds(input, "\\u")) {
    t = decode_json_escapes(input);
  } else {
    t = take_text(buffers, input.size());
    t.assign(input);
  }
  if (t.find('\x1B') != std::string::npos) {
    replace_text(buffers, t, replace_all_with(sgr_pattern(), t, "", buffers));
  }
  t = replace_line_breaks(std::move(t));
  if (may_hold_control(t)) t = withhold_control_sequences(t);
  // When none of passes 5 to 10 changes the text, the final path pass's first two steps would see
  // their earlier input again and give the same unchanged result, so they are skipped too.
  // `settled`: the header pass is known to leave `t` as it is (it did, and nothing changed
  // since), so the secret pass need not run it again.
  bool changed = false;
  bool settled = false;
  // A pass hands back nothing when it found no match, so that the text is neither copied nor
  // compared: on a text larger than the core's cache, whole-text copies and comparisons make
  // most of the cache misses.
  auto apply = [&](std::optional<std::string> next) {
    if (!next) return false;
    if (*next == t) {
      give_text(buffers, std::move(*next));
      return false;
    }
    changed = true;
    settled = false;
    replace_text(buffers, t, std::move(*next));
    return true;
  };
  settled = !apply(maybe_redact_credential_headers(t, buffers));
  // `fixed`: the header and assignment steps would give `t` back as it is. So it is when the
  // header step left its input alone and the assignment call reports its output settled (its
  // memo then knows that output), until a URL pass changes the text.
  bool assignments_settled = false;
  bool fixed = settled;
  if (apply(
          maybe_redact_secret_assignments(t, true, &assignments, &assignments_settled, buffers))) {
    fixed = fixed && assignments_settled;
  }
  if (apply(maybe_withhold_url_paths(t, buffers))) fixed = false;
  if (apply(maybe_withhold_hostless_paths(t, buffers))) fixed = false;
  if (apply(maybe_withhold_url_continuations(t, buffers))) fixed = false;
  if (apply(maybe_withhold_hostless_urls(t, buffers))) fixed = false;
  // The header step would give `t` back as it is, so the secret pass skips it: also when no slash
  // calls for the rerun and the path pass below.
  if (changed && fixed) settled = true;
  if (find_byte_of(t, "/\\") != std::string::npos) {
    if (changed && !fixed) {
      // Both run over the whole text, not only around the changes: no stretch bounds what a
      // change can alter. A key run has no length limit and the secret-word test reads it whole
      // ("token_" then a megabyte of letters, then "=v"), the white space and signs between a key
      // and its value may span any number of lines, and a bracket value's end is looked for up
      // to 65,536 characters on (and past that takes the rest of the text).
      std::optional<std::string> headed = maybe_redact_credential_headers(t, buffers);
      settled = !headed || *headed == t;
      if (headed) replace_text(buffers, t, std::move(*headed));
      if (auto assigned =
              maybe_redact_secret_assignments(t, true, &assignments, nullptr, buffers)) {
        settled = false;
        replace_text(buffers, t, std::move(*assigned));
      }
    }
    if (auto pathed = withhold_paths(t, buffers, &paths)) {
      if (*pathed != t) settled = false;
      replace_text(buffers, t, std::move(*pathed));
    }
  }
  return redact_secrets(std::move(t), settled, &assignments, buffers);
}

}  // namespace

struct RedactionWorkspace::Kept {
  TextBuffers buffers;
  // Lets an assignment call on bytes an earlier call left unchanged skip its scan; forgotten at
  // its last use in each call.
  AssignmentMemo assignments;
  PathWalkScratch paths;
  std::string result;
};

RedactionWorkspace::RedactionWorkspace() : kept_(std::make_unique<Kept>()) {}
RedactionWorkspace::~RedactionWorkspace() = default;
RedactionWorkspace::RedactionWorkspace(RedactionWorkspace&&) noexcept = default;
RedactionWorkspace& RedactionWorkspace::operator=(RedactionWorkspace&&) noexcept = default;

std::string redact_log_text(std::string_view input) {
  // Buffers still go from pass to pass within the call.
  TextBuffers buffers;
  AssignmentMemo assignments;
  PathWalkScratch paths;
  return redact_with(input, &buffers, assignments, paths);
}

std::string_view redact_log_text(std::string_view input, RedactionWorkspace& workspace) {
  RedactionWorkspace::Kept& kept = *workspace.kept_;
  kept.assignments.forget(&kept.buffers);
  // `input` may view the last result: that goes back only once the new one is made.
  std::string out = redact_with(input, &kept.buffers, kept.assignments, kept.paths);
  replace_text(&kept.buffers, kept.result, std::move(out));
  return kept.result;
}

}  // namespace corvane::log_redaction
