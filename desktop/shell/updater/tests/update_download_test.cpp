/*
 * Checks the update download from header parsing up to the retry loop, against a fake feed on this
 * machine. The feed is scripted to cut, redirect or refuse a request, and it records what it was
 * asked. A download keeps two side files next to its target, the bytes so far and a record of
 * address and validator, and that record decides whether the next attempt resumes.
 * download_update_file makes one attempt; download_with_retries repeats it with pauses on a manual
 * clock, so no test waits in real time.
 */
#include "corvane/shell/updater/update_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "fake_feed.h"

namespace corvane::desktop {
namespace {
namespace fs = std::filesystem;

TEST(DownloadHeaders, ContentRangeAndValidators) {
  struct Range {
    const char* value;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> total;  // with a start: none means "*"
  };
  const Range ranges[] = {
      {"bytes 100-199/200", 100, 200},
      {" bytes +5-9/* ", 5, std::nullopt},
      {"bytes 0-x/10", 0, 10},
      {"Bytes 0-1/2", std::nullopt, std::nullopt},
      {"bytes  0-1/2", std::nullopt, std::nullopt},
      {"bytes 0-1", std::nullopt, std::nullopt},
      {"bytes -1/2", std::nullopt, std::nullopt},
      {"bytes 1-2/3x", std::nullopt, std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt, std::nullopt},
  };
  // Surrounding blanks, a plus sign and an unreadable end are tolerated, since only the start and
  // the total are used. The unit must be lower case with a single space after it, trailing text is
  // refused, and a start of 2^64 is refused rather than wrapped to 0.
  for (const auto& r : ranges) {
    auto parsed = parse_content_range(r.value);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(parsed.has_value(), r.start.has_value()) << r.value;
    if (!parsed) continue;
    EXPECT_EQ(parsed->start, *r.start) << r.value;
    EXPECT_EQ(parsed->total, r.total) << r.value;
  }
  // This form carries only the total and belongs to a refused range; an ordinary content range
  // must not pass for it.
  EXPECT_EQ(parse_unsatisfied_range(" bytes */+42 "), 42u);
  EXPECT_EQ(parse_unsatisfied_range("bytes 0-1/42"), std::nullopt);
  EXPECT_EQ(parse_unsatisfied_range("bytes */"), std::nullopt);

  using Head = framework::ResponseHead;
  struct Validator {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> expected;
  };
  const Validator validators[] = {
      {{{"etag", "\"abc\""}, {"last-modified", "Mon"}}, "\"abc\""},
      {{{"etag", "W/\"weak\""}, {"last-modified", "Mon"}}, "Mon"},
      {{{"etag", "W/\"weak\""}}, std::nullopt},
      {{{"etag", "x"}}, "x"},
      {{{"etag", "bad\x01"}, {"last-modified", ""}}, ""},
      {{}, std::nullopt},
  };
  // A strong ETag comes first, quoted or not. A weak one or one with a control character is passed
  // over for Last-Modified, which is taken even when empty; with neither there is no validator.
  for (const auto& v : validators) {
    Head head;
    head.headers = v.headers;
    EXPECT_EQ(response_validator(head), v.expected);
  }
}

TEST(DownloadHeaders, ProgressReportsEachWholePercentOnce) {
  std::vector<std::uint64_t> seen;
  DownloadProgress p([&](std::uint64_t percent) { seen.push_back(percent); });
  // The arguments are the bytes so far, whether the total is known, and the total.
  p.update(0, true, 1000);
  p.update(5, true, 1000);  // still 0
  p.update(10, true, 1000);
  p.update(999, true, 1000);
  p.update(1000, true, 1000);
  p.update(5000, true, 1000);  // capped
  p.update(7, false, 0);       // unknown total
  // Multiplying by 100 before dividing would overflow here; the expected result is 100.
  p.update(UINT64_MAX, true, UINT64_MAX);
  // 5 of 1000 is still 0 % and 5000 of 1000 is capped at a 100 already reported, so neither adds
  // an entry. The unknown total reports 0, after which 100 counts as a change again.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 99, 100, 0, 100}));
  p.reset();
  p.update(1, true, 0);  // an empty total counts as all done
  EXPECT_EQ(seen.back(), 100u);
}

// A fixed seed gives the same bytes on every run, and random content makes a part written at the
// wrong offset show up in the hash.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A missing file reads as an empty string, so a size check on the result also covers a file that
// was never written.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own feed, data folder and manual clock. The archive's 17 extra bytes keep its
// length off a round block size, so the last part is a short one.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.ok()) << "the fake feed did not start";
    archive_ = random_bytes(3 * 1024 * 1024 + 17, 7);
    // The temporary stream closes at the end of this statement, so the whole archive is on disk
    // before the feed serves it.
    std::ofstream(feed_.dir() / "archive.bin", std::ios::binary) << archive_;
    // The updates folder does not exist yet; the download has to create it.
    target_ = data_ / "updates" / "Corvane-1.4.0.app.tar.gz";
    plan_.url = feed_.url("/dl/archive.tar.gz");
    plan_.target = target_;
  }
  nlohmann::json file_script(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s = {{"file", (feed_.dir() / "archive.bin").string()}, {"etag", "\"v1\""}};
    // Keys in extra replace the defaults, so a test can change the ETag or add a cut without
    // repeating the rest.
    s.update(extra);
    return {{"/dl/archive.tar.gz", s}};
  }
  Result<DownloadOutcome> download() {
    return download_with_retries(plan_, progress_, clock_, nullptr,
                                 [&](const std::string& line) { log_.push_back(line); });
  }
  std::string partial() const { return file_bytes(download_side_paths(target_).first); }
  std::string record() const { return file_bytes(download_side_paths(target_).second); }
  std::vector<nlohmann::json> file_requests() {
    std::vector<nlohmann::json> out;
    for (auto& r : feed_.requests()) {
      // Requests for other paths, such as a redirect target, are not counted.
      if (r["path"] == "/dl/archive.tar.gz") out.push_back(r);
    }
    return out;
  }

  testing::FakeFeed feed_;
  testing::TempDir data_{"update-download"};
  std::string archive_;
  fs::path target_;
  DownloadPlan plan_;
  std::vector<std::uint64_t> percents_;
  // The callback writes to percents_, which is declared earlier and so is built first and
  // destroyed last.
  DownloadProgress progress_{[this](std::uint64_t p) { percents_.push_back(p); }};
  ManualClock clock_;
  std::vector<std::string> log_;
};

TEST_F(DownloadTest, FreshDownloadWritesTheSideRecordAndReportsProgress) {
  feed_.script(file_script());
  auto r = download();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->bytes, archive_.size());
  EXPECT_EQ(r->resumed, 0u);
  EXPECT_EQ(crypto::sha256(partial()), crypto::sha256(archive_));
  // The record is the address and the validator, each ended by a newline. Later attempts compare
  // against exactly this.
  EXPECT_EQ(record(), plan_.url + "\n\"v1\"\n");
  auto reqs = file_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0]["headers"].contains("Range"));
  EXPECT_EQ(reqs[0]["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(reqs[0]["headers"]["User-Agent"], kDownloadUserAgent);
  ASSERT_FALSE(percents_.empty());
  EXPECT_EQ(percents_.front(), 0u);
  EXPECT_EQ(percents_.back(), 100u);
  EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
  // Sorted and without equal neighbours means that the percentages strictly rise.
  EXPECT_EQ(std::adjacent_find(percents_.begin(), percents_.end()), percents_.end());
}

// Each cut is an offset in the whole file at which the feed drops one request. The next attempt
// must ask for exactly the bytes from there on, so four cuts make five requests.
TEST_F(DownloadTest, CutsAtRandomOffsetsResumeToTheExactBytes) {
  // The offsets differ from run to run; the trace below prints them so that a failure can be
  // repeated.
  std::mt19937 gen(std::random_device{}());
  std::vector<std::uint64_t> cuts;
  for (int i = 0; i < 4; ++i) {
    // The bounds leave at least one byte on each side of a cut.
    cuts.push_back(std::uniform_int_distribution<std::uint64_t>(1, archive_.size() - 1)(gen));
  }
  // Each resume starts at the previous cut, so the offsets have to rise.
  std::sort(cuts.begin(), cuts.end());
  SCOPED_TRACE(::testing::Message()
               << "cuts " << cuts[0] << " " << cuts[1] << " " << cuts[2] << " " << cuts[3]);
  feed_.script(file_script({{"cut_at", cuts}}));
  auto r = download();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(crypto::sha256(partial()), crypto::sha256(archive_));
  EXPECT_EQ(r->bytes, archive_.size());
  // This is the offset at which the last attempt started, not a sum over all of them.
  EXPECT_EQ(r->resumed, cuts.back());
  EXPECT_EQ(record(), plan_.url + "\n\"v1\"\n");
  auto reqs = file_requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i]["headers"]["Range"], fmt::format("bytes={}-", cuts[i - 1]));
    // If-Range makes the server send the whole file when the validator no longer matches, instead
    // of a part of a different file.
    EXPECT_EQ(reqs[i]["headers"]["If-Range"], "\"v1\"");
  }
  // Four failed attempts, each followed by the 10 s pause on the injected clock.
  EXPECT_EQ(log_.size(), 4u);
  EXPECT_EQ(percents_.back(), 100u);
}

TEST_F(DownloadTest, ChangedValidatorOrIgnoredRangeStartsAfresh) {
  struct Case {
    const char* name;
    nlohmann::json second;
  };
  const Case cases[] = {
      {"changed validator", {{"etag", "\"v2\""}}},
      {"range ignored", {{"ignore_range", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a full download behind; without this the second would try to resume it
    // and not start from zero.
    remove_partial_download(target_);
    feed_.script(file_script({{"cut_at", {1000000}}}));
    bool progressed = false;
    EXPECT_FALSE(download_update_file(plan_.url, target_, {}, false, progressed, progress_));
    // Set because bytes arrived although the attempt failed. The retry loop treats such failures
    // more patiently than empty ones.
    EXPECT_TRUE(progressed);
    ASSERT_EQ(partial().size(), 1000000u);
    // The server now serves the same path with another validator, or without Range support.
    feed_.script(file_script(c.second));
    auto r = download_update_file(plan_.url, target_, {}, false, progressed, progress_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->resumed, 0u);
    EXPECT_EQ(crypto::sha256(partial()), crypto::sha256(archive_));
    // The range case does not change the ETag, so the record must still hold the default.
    const std::string etag = c.second.value("etag", "\"v1\"");
    EXPECT_EQ(record(), plan_.url + "\n" + etag + "\n");
  }
}

// Resuming needs the exact address and a non-empty validator without control characters; CRLF line
// ends are accepted. Otherwise the download starts from zero and still succeeds.
TEST_F(DownloadTest, SideRecordDecidesWhetherToResume) {
  struct Case {
    const char* name;
    std::string record;
    bool resumes;
  };
  const Case cases[] = {
      {"matching record", plan_.url + "\n\"v1\"\n", true},
      {"CRLF record", plan_.url + "\r\n\"v1\"\r\n", true},
      {"another address", plan_.url + "x\n\"v1\"\n", false},
      {"empty validator", plan_.url + "\n\n", false},
      {"one line", plan_.url, false},
      {"validator with a control character", plan_.url + "\n\"v\x01\"\n", false},
  };
  feed_.script(file_script());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [partial_path, record_path] = download_side_paths(target_);
    fs::create_directories(partial_path.parent_path());
    // A true prefix of the archive, so the hash matches after a resume as well as after a fresh
    // start. Opening the file truncates what the previous case left.
    std::ofstream(partial_path, std::ios::binary) << archive_.substr(0, 4096);
    std::ofstream(record_path, std::ios::binary) << c.record;
    // The feed's list grows over the cases, so each one counts from here.
    const auto before = file_requests().size();
    bool progressed = false;
    auto r = download_update_file(plan_.url, target_, {}, false, progressed, progress_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->resumed, c.resumes ? 4096u : 0u);
    EXPECT_EQ(crypto::sha256(partial()), crypto::sha256(archive_));
    auto reqs = file_requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back()["headers"].contains("Range"), c.resumes);
  }
}

TEST_F(DownloadTest, CompleteFileAndBadAnswers) {
  feed_.script(file_script());
  auto [partial_path, record_path] = download_side_paths(target_);
  fs::create_directories(partial_path.parent_path());
  std::ofstream(partial_path, std::ios::binary) << archive_;
  std::ofstream(record_path) << side_record_text(plan_.url, "\"v1\"");
  bool progressed = false;
  auto r = download_update_file(plan_.url, target_, {}, false, progressed, progress_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->bytes, archive_.size());
  // The partial file already holds everything: the attempt succeeds, but no byte arrives, so
  // progressed stays false and the only report is 100.
  EXPECT_EQ(r->resumed, archive_.size());
  EXPECT_FALSE(progressed);
  EXPECT_EQ(percents_, std::vector<std::uint64_t>{100});

  // A partial file longer than the archive cannot be resumed: both side files go.
  std::ofstream(partial_path, std::ios::binary | std::ios::app) << "tail";
  r = download_update_file(plan_.url, target_, {}, false, progressed, progress_);
  ASSERT_FALSE(r.has_value());
  // The four bytes of "tail" put the start of the range past the end, and the message quotes the
  // total that the server answered with.
  EXPECT_EQ(r.error().message, fmt::format("range {}- not satisfiable (Some(\"bytes */{}\"))",
                                           archive_.size() + 4, archive_.size()));
  EXPECT_FALSE(fs::exists(partial_path));
  EXPECT_FALSE(fs::exists(record_path));

  for (auto [status, text] :
       {std::pair{404, "404 Not Found"}, std::pair{500, "500 Internal Server Error"}}) {
    feed_.script({{"/dl/archive.tar.gz", {{"status", status}}}});
    r = download_update_file(plan_.url, target_, {}, false, progressed, progress_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string("download request failed with status: ") + text);
  }
}

TEST_F(DownloadTest, RedirectsAndAnswersWithoutLength) {
  feed_.script(
      {{"/dl/archive.tar.gz", {{"redirect", feed_.url("/real")}}},
       {"/real", {{"file", (feed_.dir() / "archive.bin").string()}, {"no_length", true}}}});
  bool progressed = false;
  // Plain http redirects are followed only for a test feed on this machine.
  auto r = download_update_file(plan_.url, target_, {}, false, progressed, progress_);
  EXPECT_FALSE(r.has_value());
  percents_.clear();
  // Forgets what the refused attempt may have reported, so that the percentages checked below
  // belong to the second attempt alone.
  progress_.reset();
  r = download_update_file(plan_.url, target_, {}, true, progressed, progress_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(crypto::sha256(partial()), crypto::sha256(archive_));
  // The side record keeps the address asked for; without a length the percent stays 0.
  EXPECT_TRUE(record().starts_with(plan_.url + "\n"));
  EXPECT_EQ(percents_, std::vector<std::uint64_t>{0});
}

TEST_F(DownloadTest, RetryScheduleOnTheInjectedClock) {
  // Nothing arrives: three failures in a row end it, with two pauses between them.
  feed_.script({{"/dl/archive.tar.gz", {{"status", 500}}}});
  const auto t0 = clock_.now();
  auto r = download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(file_requests().size(), 3u);
  // Three attempts have two pauses of 10 s between them. The last failure is returned rather than
  // logged, which is why log_ has only two lines.
  EXPECT_EQ(clock_.now() - t0, std::chrono::seconds(20));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0],
            "update download attempt 1 failed: download request failed with status: 500 Internal "
            "Server Error; retrying");

  // Every attempt brings some bytes but fails: the twentieth ends it.
  std::vector<std::uint64_t> cuts;
  // 25 cuts are more than the 20 attempts allowed, so the limit ends the download and not the
  // script.
  for (int i = 1; i <= 25; ++i) cuts.push_back(i * 1000);
  feed_.script(
      {{"/real",
        {{"file", (feed_.dir() / "archive.bin").string()}, {"etag", "\"v1\""}, {"cut_at", cuts}}}});
  plan_.url = feed_.url("/real");
  log_.clear();
  const auto t1 = clock_.now();
  r = download();
  ASSERT_FALSE(r.has_value());
  // Twenty attempts give 19 retry lines and 19 pauses of 10 s, and each attempt adds 1000 bytes.
  // As each makes progress, the limit of three empty failures in a row never applies.
  EXPECT_EQ(log_.size(), 19u);
  EXPECT_EQ(clock_.now() - t1, std::chrono::seconds(190));
  EXPECT_EQ(partial().size(), 20000u);
}

// A stop request (the program quits) ends the attempt under way at its next part and tries no
// more; what arrived stays for a resume.
TEST_F(DownloadTest, AStopEndsTheDownloadAndKeepsThePartialFile) {
  feed_.script(file_script());
  std::stop_source stop;
  plan_.stop = stop.get_token();
  DownloadProgress progress([&](std::uint64_t percent) {
    // Asks for the stop from inside the running transfer, once a tenth of the archive has arrived.
    if (percent >= 10) stop.request_stop();
  });
  const auto t0 = clock_.now();
  auto r = download_with_retries(plan_, progress, clock_, nullptr,
                                 [&](const std::string& line) { log_.push_back(line); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "the program is stopping");
  EXPECT_EQ(file_requests().size(), 1u);
  EXPECT_EQ(clock_.now(), t0) << "no pause after a stop";
  EXPECT_TRUE(log_.empty());
  EXPECT_GT(partial().size(), 0u);
  EXPECT_LT(partial().size(), archive_.size());
  // What is kept must be an exact prefix, or a later resume would join wrong bytes.
  EXPECT_EQ(partial(), archive_.substr(0, partial().size()));
}

}  // namespace
}  // namespace corvane::desktop
