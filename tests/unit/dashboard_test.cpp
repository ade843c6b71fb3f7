// The dashboard: its page text, its router and its server, over real loopback sockets.
#include "serve/dashboard.h"

#include <gtest/gtest.h>

#include "dashboard_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Page text

TEST(HtmlEscape, ReplacesTheFiveCharactersOnce) {
  // Escaping takes no account of what is already escaped: the "&" of "&amp;" is replaced like any
  // other, giving "&amp;amp;". The last row holds bytes that must pass through untouched: a
  // two-byte UTF-8 letter, a slash, a backslash and a backtick.
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc123", "abc123"},
      {"&", "&amp;"},
      {"<>\"'", "&lt;&gt;&quot;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"\xc3\xa9/\\`", "\xc3\xa9/\\`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(htmlEscape(c.in), c.want);
  }
}

TEST(DashboardHTML, EmbedsEscapedIdentifierAndNothingElseVaries) {
  // The page for an empty identifier is the baseline. Cutting the escaped identifier out of the
  // other page must give exactly this text, which proves that nothing else in the page depends on
  // the identifier.
  const std::string plain = dashboardHTML("");
  const std::string id = "a&<b>\"'c";
  const std::string page = dashboardHTML(id);
  const std::string esc = "a&amp;&lt;b&gt;&quot;&#39;c";
  const size_t at = page.find(esc);
  // This has to be an ASSERT, because the offset is used below for substr and for page[at - 1];
  // with npos those would throw or read out of bounds.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.find(id), std::string::npos);
  // The page is the identifier-free page with the escaped identifier inserted once.
  EXPECT_EQ(page.substr(0, at) + page.substr(at + esc.size()), plain);
  EXPECT_EQ(page.find("<!--"), std::string::npos) << "the split marker must not be served";
  // The leading piece ends with the opening tag of the identifier's element.
  EXPECT_EQ(page[at - 1], '>');
  EXPECT_EQ(page.compare(at + esc.size(), 6, "</div>"), 0);
  // The offset found in the first page also fits the baseline, since both pages are identical up
  // to the identifier. An identifier with nothing to escape must appear there unchanged.
  EXPECT_EQ(dashboardHTML("0123456789ab"), plain.substr(0, at) + "0123456789ab" + plain.substr(at));
}

TEST(DashboardHTML, HasTheElementsTheScriptFillsAndNoExternalResources) {
  const std::string page = dashboardHTML("abc");
  // rfind with a start position of 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The same idiom is used for the prefix checks further down.
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  // These strings are matched literally, quotes and attribute order included, so reformatting the
  // markup or rewording a label in the page means changing this list too. Entries ending in "0<"
  // or "></div>" also pin the content an element has before the script fills it.
  for (const char* want :
       {"<meta charset=\"utf-8\">", "content=\"width=device-width,initial-scale=1\"",
        "<title>Quellan</title>", "id=\"linesTotal\">0<", "id=\"droppedLines\">0<",
        "id=\"bSent\">0<", "id=\"bFail\">0<", "id=\"bDrop\">0<", "id=\"levels\"></div>",
        "id=\"topErrors\"></div>", "id=\"preview\"></pre>", "id=\"btnPreview\"",
        ">Preview payload</button>", "viewBox=\"0 0 1000 120\"", "preserveAspectRatio=\"none\"",
        "id=\"pathTotal\" d=\"\"", "id=\"pathErr\" d=\"\"", "stroke=\"#9bd1ff\"",
        "stroke=\"#ff9b9b\"", "Time Series (last ~20 minutes)", "Top Errors (keywords)",
        "Dropped Lines (backpressure)", "setInterval(refresh, 1500)",
        // The header, the scales, the cards, the banner and the preview's controls.
        "id=\"banner\"", "id=\"hostName\"", "id=\"uptime\"", "id=\"endpoint\"", "id=\"lastSent\"",
        "id=\"seriesSpan\"", "id=\"yTotalMax\"", "id=\"yErrMax\"", "id=\"xFirst\"",
        "id=\"tooltip\"", "id=\"latLastP99\"", "id=\"latRunP99\"", "id=\"pathP99\"",
        "id=\"http5xx\"", "id=\"httpShare5xx\"", "id=\"chartEmpty\"", "id=\"btnPreviewRefresh\"",
        "id=\"btnPreviewClose\"", "prefers-color-scheme: light", "disconnected — figures from ",
        "no logs configured", "waiting for the first interval"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(page.find(want), std::string::npos);
  }
  // Each of these would make the browser fetch something beyond the page itself. The leading space
  // in " src=" restricts the match to an attribute of that name.
  for (const char* banned : {"<link", " src=", "@import", "url(", "http://", "https://"}) {
    SCOPED_TRACE(banned);
    EXPECT_EQ(page.find(banned), std::string::npos);
  }
}

TEST(DashboardURL, HostOrLoopbackThenPort) {
  struct {
    std::string addr, want;
  } cases[] = {
      {":8080", "http://localhost:8080"},          {"", "http://localhost"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"}, {"0.0.0.0:9090", "http://0.0.0.0:9090"},
      {"[::1]:8080", "http://[::1]:8080"},         {"[::]:80", "http://[::]:80"},
      {"dash.local:81", "http://dash.local:81"},   {"127.0.0.1", "http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(dashboardURL(c.addr), c.want);
  }
}

// ---------------------------------------------------------------------------
// Router and server

class DashboardServerTest : public ::testing::Test {
 protected:
  // The figures set here are the ones checkBody and several tests expect: 3 lines, 2 of level
  // ERROR, 2 log files. Changing one means changing those expectations as well.
  DashboardServerTest() {
    metrics->IncLines(3);
    metrics->IncLevel("ERROR", 2);
    // Ten different keywords, two more than the 8 entries checkBody expects in "top_errors", so
    // the cut in the list is exercised.
    std::vector<std::string> kws = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    metrics->IncErrKW(kws);
    shown.Endpoint = "http://127.0.0.1:9/ingest";
    shown.LogFiles = 2;
  }

  // The host lookup returns a new name at each call, "host-1", then "host-2", so a test can see
  // both how often it ran and which request got which result. The lambda captures this, so the
  // server using the handler must end before the fixture; the tests ensure that by keeping the
  // server as a local of the test body.
  DashboardHandler handler() {
    return NewDashboardHandler(metrics, shown, "c0ffee123456",
                               [this] { return "host-" + std::to_string(++lookups); });
  }

  // The handler shares this registry, so whatever a test adds after the server has started shows
  // up in later answers.
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{});
  DashboardOptions shown;
  // Atomic because the lookup runs on the server's threads while the test reads the count from its
  // own.
  std::atomic<int> lookups{0};
};

enum class Body { kPage, kMetrics, kPreview, kProm };

// Checks header and body for one kind of answer. An ASSERT in here returns only from this
// function, so the calling test carries on after it.
void checkBody(Body kind, const Response& r) {
  switch (kind) {
    case Body::kPage:
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, dashboardHTML("c0ffee123456"));
      break;
    case Body::kMetrics: {
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      // back() on an empty string is undefined, hence the ASSERT before it.
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.back(), '\n');
      // The first newline is also the last character, so the document is a single line with
      // exactly one line end.
      EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);
      json doc = json::parse(r.body);
      EXPECT_EQ(doc["collector_id"], "c0ffee123456");
      EXPECT_EQ(doc["endpoint"], "http://127.0.0.1:9/ingest");
      EXPECT_EQ(doc["counters"]["lines_total"], 3);
      EXPECT_EQ(doc["top_errors"].size(), 8u);
      // The page's empty state reads how many log files are configured.
      EXPECT_EQ(doc["log_files"], 2);
      EXPECT_EQ(doc["last_sent_unix"], 0);
      EXPECT_EQ(doc["latency"]["count"], 0);
      break;
    }
    case Body::kPreview: {
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      // Unlike the metrics document, the preview is indented and has no newline after the closing
      // brace. The prefix also fixes "collector_id" as the first member.
      EXPECT_EQ(r.body.rfind("{\n  \"collector_id\": \"c0ffee123456\",\n", 0), 0u);
      EXPECT_EQ(r.body.back(), '}');
      EXPECT_TRUE(json::parse(r.body).contains("timestamp"));
      break;
    }
    case Body::kProm: {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      // The first two checks look at what TodaysExposition takes from the body, the third at the
      // whole body, where the same count of 2 appears under a name with a level label.
      const std::string today = testing::TodaysExposition(r.body);
      EXPECT_EQ(today.rfind("# quellan metrics\ncollector_uptime_seconds ", 0), 0u);
      EXPECT_NE(today.find("\nlevel_ERROR_total 2\nlines_total 3\n"), std::string::npos);
      EXPECT_NE(r.body.find("\nquellan_lines_total{level=\"ERROR\"} 2\n"), std::string::npos);
      break;
    }
  }
}

TEST_F(DashboardServerTest, RoutesAnswerEveryMethodAndIgnoreTheQuery) {
  RunningServer s(handler());
  ASSERT_NE(s.port(), 0);
  struct {
    std::string method, target;
    Body want;
  } cases[] = {
      {"GET", "/", Body::kPage},
      {"GET", "/index.html", Body::kPage},
      {"GET", "/api/metrics", Body::kMetrics},
      {"POST", "/api/metrics", Body::kMetrics},
      {"DELETE", "/api/metrics", Body::kMetrics},
      {"PUT", "/api/metrics?x=1&y", Body::kMetrics},
      {"OPTIONS", "/api/metrics", Body::kMetrics},
      {"BREW", "/api/metrics", Body::kMetrics},
      {"GET", "/api/metrics/", Body::kPage},
      {"GET", "/API/metrics", Body::kPage},
      {"GET", "/api/metricsx", Body::kPage},
      {"GET", "/api/preview", Body::kPreview},
      {"PATCH", "/api/preview?full=1", Body::kPreview},
      {"GET", "/metrics", Body::kProm},
      {"POST", "/metrics?", Body::kProm},
      {"GET", "/metrics/", Body::kPage},
      {"GET", "/api/%6Detrics", Body::kMetrics},  // matched on the decoded path
      {"GET", "http://127.0.0.1/metrics", Body::kProm},
      {"GET", "/?q=/api/metrics", Body::kPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = roundTrip(s.port(), c.method, c.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200u);
    checkBody(c.want, r);
  }
}

// The reader's files: "/api/files" lists them as published, "/metrics" ends
// with their two counts; without a table the route is an empty array and the
// exposition is as before.
TEST_F(DashboardServerTest, FilesRouteAndTheirCountsInTheExposition) {
  auto files = std::make_shared<FileTable>();
  FileStatus a;
  a.Path = "/var/log/b.log";
  a.Pattern = "/var/log/*.log";
  a.State = "reading";
  a.Offset = 120;
  a.Size = 130;
  a.Lines = 7;
  a.Rotations = 1;
  a.LastReadUnix = 1766000000;
  FileStatus w;
  w.Path = "/var/log/<a>.log";
  w.Pattern = w.Path;
  w.State = "error";
  w.LastError = "open /var/log/<a>.log: Permission denied";
  // The rows are published with b.log first, yet the answer below lists "/var/log/<a>.log" first:
  // path order, as "<" sorts before "b". The two numbers are the followed and the waiting count,
  // passed in separately from the rows.
  files->Publish({a, w}, 1, 1);
  // The host lookup is null here. "/metrics" calls the lookup when there is one, so this also
  // covers that it answers without.
  RunningServer s(NewDashboardHandler(metrics, shown, "c0ffee123456", nullptr, files));
  Response r = roundTrip(s.port(), "GET", "/api/files");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      r.body,
      "[{\"path\":\"/var/log/\\u003ca\\u003e.log\",\"pattern\":\"/var/log/\\u003ca\\u003e.log\","
      "\"state\":\"error\",\"offset\":0,\"size\":0,\"lines\":0,\"rotations\":0,"
      "\"last_error\":\"open /var/log/\\u003ca\\u003e.log: Permission denied\",\"last_read_unix\":0},"
      "{\"path\":\"/var/log/b.log\",\"pattern\":\"/var/log/*.log\",\"state\":\"reading\","
      "\"offset\":120,\"size\":130,\"lines\":7,\"rotations\":1,\"last_error\":\"\","
      "\"last_read_unix\":1766000000}]\n");
  Response p = roundTrip(s.port(), "GET", "/metrics");
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(testing::TodaysExposition(p.body).ends_with(
      "\nlines_total 3\nfiles_followed 1\nfiles_waiting 1\n"))
      << p.body;

  RunningServer plain(handler());
  Response e = roundTrip(plain.port(), "GET", "/api/files");
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.body, "[]\n");
  Response q = roundTrip(plain.port(), "GET", "/metrics");
  EXPECT_EQ(q.body.find("files_"), std::string::npos);
}

// Under a running reader, "/api/files" shows what it has read at the request,
// although the reader's own publication would not come for an hour; "/metrics"
// shows the table as that request left it.
TEST_F(DashboardServerTest, FilesRouteShowsWhatTheReaderHasReadAtTheRequest) {
  testing::TempDir d;
  testing::WriteFile(d.file("a.log"), "one\n");
  auto files = std::make_shared<FileTable>();
  // Counted on the reader's thread and polled from the test's, so it must be atomic. EmitBlock
  // holds a reference to it, which is why it is declared before the reader thread: locals are
  // destroyed in reverse order, and the jthread stops and joins first.
  std::atomic<size_t> lines{0};
  FollowOptions o;
  o.Entries = {d.file("*.log")};
  o.PollInterval = 5ms;
  o.Table = files;
  o.Hooks.DisableNotify = testing::InotifyOffForTests();
  o.Hooks.PublishEvery = std::chrono::hours(1);
  o.EmitBlock = [&lines](LineBlock& block) { lines += block.Size(); };
  // The options are moved into the thread's own closure; the lambda is mutable because it moves
  // them on into FollowFiles. The stop token comes from the jthread, whose destructor requests the
  // stop that ends the reader.
  std::jthread reader(
      [o = std::move(o)](std::stop_token tok) mutable { FollowFiles(tok, std::move(o)); });
  RunningServer s(NewDashboardHandler(metrics, shown, "c0ffee123456", nullptr, files));
  // Without change notification a new file waits for the 5 s rescan.
  const auto within = testing::InotifyOffForTests() ? 15s : 5s;
  ASSERT_TRUE(testing::WaitFor([&] { return lines.load() >= 1; }, within));
  Response first = roundTrip(s.port(), "GET", "/api/files");
  ASSERT_TRUE(first.ok);
  EXPECT_NE(first.body.find("a.log\",\"pattern\""), std::string::npos) << first.body;
  // "one\n" is 4 bytes and one line, so offset and size are both 4 once the file has been read to
  // its end.
  EXPECT_NE(first.body.find("\"offset\":4,\"size\":4,\"lines\":1,"), std::string::npos)
      << first.body;

  // Two more lines bring the total to 3. Waiting on the line counter shows that the reader has
  // taken them in without sending a request, which would itself refresh the table.
  testing::WriteFile(d.file("b.log"), "two\nthree\n");
  ASSERT_TRUE(testing::WaitFor([&] { return lines.load() >= 3; }, within));
  EXPECT_EQ(files->Followed(), 1u);  // as published at the last request
  // A request within a few milliseconds of the last one may be served that
  // one's table; the next shows the new file, and "/metrics" its count.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        Response r = roundTrip(s.port(), "GET", "/api/files");
        return r.ok && r.body.find("b.log\",\"pattern\"") != std::string::npos;
      },
      within));
  Response p = roundTrip(s.port(), "GET", "/metrics");
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(testing::TodaysExposition(p.body).ends_with("\nfiles_followed 2\nfiles_waiting 0\n"))
      << p.body;
  // b.log held 10 bytes in 2 lines ("two\n" is 4, "three\n" is 6). "four\n" adds 5 bytes and a
  // line, hence the offset and size of 15 and the 3 lines awaited below; over both files the
  // counter reaches 4.
  testing::AppendFile(d.file("b.log"), "four\n");
  ASSERT_TRUE(testing::WaitFor([&] { return lines.load() >= 4; }, within));
  // Keeps the latest body outside the polling lambda so that a failure can print what the server
  // last answered.
  std::string last;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        Response r = roundTrip(s.port(), "GET", "/api/files");
        last = r.body;
        return r.ok && r.body.find("\"offset\":15,\"size\":15,\"lines\":3,") != std::string::npos;
      },
      within))
      << last;
}

// "/metrics" takes the two counts and the files from one publication: with
// the table republished meanwhile, the followed count and the files shown
// reading never disagree.
TEST_F(DashboardServerTest, ExpositionShowsOnePublicationOfTheFileTable) {
  auto files = std::make_shared<FileTable>();
  FileStatus a;
  a.Path = "/var/log/a.log";
  a.State = "reading";
  // The copy takes over the state "reading", so each published count equals the number of rows in
  // that state: 1 for {a} and 2 for {a, b}. A scrape mixing two publications would show 1 against
  // 2.
  FileStatus b = a;
  b.Path = "/var/log/b.log";
  // Published once before the server starts, so that the first scrape finds a filled table even if
  // the publisher has not run yet.
  files->Publish({a}, 1, 0);
  // Swaps between the two tables without any pause, to make a change in the middle of a scrape as
  // likely as possible. It ends when the jthread's destructor requests the stop.
  std::jthread publisher([&](std::stop_token tok) {
    for (bool two = true; !tok.stop_requested(); two = !two) {
      if (two) {
        files->Publish({a, b}, 2, 0);
      } else {
        files->Publish({a}, 1, 0);
      }
    }
  });
  RunningServer s(NewDashboardHandler(metrics, shown, "c0ffee123456", nullptr, files));
  // Returns the text after a metric's name up to the end of its line: "\nfiles_followed 2\n" gives
  // "2". The newline in front and the space behind the name keep it from matching inside a longer
  // one. The return type is spelled out because the two return statements have different types.
  auto figure = [](const std::string& body, std::string_view name) -> std::string {
    const std::string key = "\n" + std::string(name) + " ";
    const size_t at = body.find(key);
    if (at == std::string::npos) return "absent";
    const size_t from = at + key.size();
    return body.substr(from, body.find('\n', from) - from);
  };
  for (int i = 0; i < 300; ++i) {
    Response r = roundTrip(s.port(), "GET", "/metrics");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(figure(r.body, "files_followed"), figure(r.body, "quellan_files{state=\"reading\"}"))
        << "scrape " << i;
  }
}

// With targets "/api/metrics" ends with their figures as read at each request;
// without, the document has no such member.
TEST_F(DashboardServerTest, RemoteWriteTargetsEndTheMetricsDocument) {
  // Held by shared pointer and captured by value, so the counter lives as long as the copy of the
  // options inside the handler, while the test can still change it between requests.
  auto queued = std::make_shared<std::atomic<uint64_t>>(2);
  DashboardOptions o = shown;
  o.RemoteWriteTargets = [queued] {
    return std::vector<Snapshot::RemoteWriteView>{
        {.URL = "http://127.0.0.1:9/api/v1/write", .QueueLength = queued->load(), .Retried = 1}};
  };
  RunningServer s(NewDashboardHandler(metrics, o, "c0ffee123456", nullptr));
  // The expected text stops right before the queue length, which the loop fills in. As the whole
  // is compared with ends_with, it also fixes that "remote_write" follows "log_files" and is the
  // last member.
  const std::string tail = R"("log_files":2,"remote_write":[{"url":"http://127.0.0.1:9/api/v1/write",)"
                           R"("last_success_unix":0,"queue_length":)";
  // A new value is stored before each request: the first answer must say 2 and the second 0. A
  // figure read once when the handler was built would fail the second round.
  for (uint64_t q : {2, 0}) {
    queued->store(q);
    Response r = roundTrip(s.port(), "GET", "/api/metrics");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.body.ends_with(tail + std::to_string(q) +
                                 R"(,"sent":0,"retried":1,"dropped":0,"samples":0}]})"
                                 "\n"))
        << r.body;
  }
  RunningServer plain(handler());
  Response e = roundTrip(plain.port(), "GET", "/api/metrics");
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.body.find("remote_write"), std::string::npos);
}

TEST_F(DashboardServerTest, HeadHasTheLengthButNoBodyOnAKeptAliveConnection) {
  RunningServer s(handler());
  Conn c(s.port());
  ASSERT_TRUE(c.Connected());
  // Both requests in one write: a HEAD answer that carried a body would break the second.
  ASSERT_TRUE(c.Send(request("HEAD", "/") + request("GET", "/metrics")));
  // Content-Length names the full page size although no body follows, so the reader is told that
  // this answers a HEAD. Otherwise it would take the bytes of the next answer for the missing
  // body.
  Response head = c.Read(true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(dashboardHTML("c0ffee123456").size()));
  EXPECT_TRUE(head.body.empty());
  Response prom = c.Read();
  ASSERT_TRUE(prom.ok);
  checkBody(Body::kProm, prom);
  // And the connection is still good for a third.
  ASSERT_TRUE(c.Send(request("GET", "/api/metrics")));
  Response third = c.Read();
  ASSERT_TRUE(third.ok);
  checkBody(Body::kMetrics, third);
}

TEST_F(DashboardServerTest, UncleanPathsRedirectPermanentlyWithTheQuery) {
  RunningServer s(handler());
  // The results follow from cleaning the decoded path and then encoding it again. "%2e%2e"
  // therefore acts as "..", "%20" comes back as "%20", and "%0d%0a" returns in upper case rather
  // than as a real line break. ".." at the root stays at the root. A final slash survives only if
  // the path ended in one: "/api/metrics/./" keeps it, "/api/metrics/." does not.
  struct {
    std::string target, location;
  } cases[] = {
      {"//api/metrics", "/api/metrics"},
      {"/api//metrics", "/api/metrics"},
      {"/api/./metrics", "/api/metrics"},
      {"/x/../metrics?a=1&b=2", "/metrics?a=1&b=2"},
      {"/api/metrics/.", "/api/metrics"},
      {"/api/metrics/./", "/api/metrics/"},
      {"/..", "/"},
      {"/a/b/../../..//", "/"},
      {"/a//", "/a/"},
      {"/%2e%2e/metrics", "/metrics"},
      {"/a%20b/../c%20d", "/c%20d"},
      // Never a scheme-relative or header-breaking Location.
      {"/%2F%2Fevil.example/./", "/evil.example/"},
      {"/a%0d%0aX:%20y/./", "/a%0D%0AX:%20y/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each name is turned into a std::string, so the comparison with "GET" below compares text and
    // not pointers.
    for (const std::string method : {"GET", "POST", "HEAD"}) {
      SCOPED_TRACE(method);
      Response r = roundTrip(s.port(), method, c.target);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 301u);
      EXPECT_EQ(r.header("Location"), c.location);
      // Only the answer to GET carries the short text; POST and HEAD get the same status and
      // Location with an empty body.
      if (method == "GET") {
        EXPECT_NE(r.body.find("Moved Permanently"), std::string::npos);
      } else {
        EXPECT_TRUE(r.body.empty());
      }
    }
  }
}

TEST_F(DashboardServerTest, HostNameIsLookedUpForEveryDataRequestOnly) {
  RunningServer s(handler());
  Response a = roundTrip(s.port(), "GET", "/api/metrics");
  Response b = roundTrip(s.port(), "GET", "/api/metrics");
  ASSERT_TRUE(a.ok && b.ok);
  // Two different names for two equal requests show that the lookup's result is not kept from one
  // request to the next.
  EXPECT_EQ(json::parse(a.body)["hostname"], "host-1");
  EXPECT_EQ(json::parse(b.body)["hostname"], "host-2");
  Response p = roundTrip(s.port(), "GET", "/api/preview");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(json::parse(p.body)["hostname"], "host-3");
  ASSERT_TRUE(roundTrip(s.port(), "GET", "/metrics").ok);
  // Two metrics requests, one preview and one exposition make four. The page and the redirect for
  // "//x" must leave the number as it is.
  EXPECT_EQ(lookups.load(), 4);
  ASSERT_TRUE(roundTrip(s.port(), "GET", "/").ok);
  ASSERT_TRUE(roundTrip(s.port(), "GET", "//x").ok);
  EXPECT_EQ(lookups.load(), 4);
}

TEST_F(DashboardServerTest, EveryResponseReflectsTheRegistryNow) {
  RunningServer s(handler());
  Response before = roundTrip(s.port(), "GET", "/api/metrics");
  metrics->IncLines(4);
  metrics->IncRotate(1);
  Response after = roundTrip(s.port(), "GET", "/api/metrics");
  ASSERT_TRUE(before.ok && after.ok);
  EXPECT_EQ(json::parse(before.body)["counters"]["lines_total"], 3);
  // A counter that has never been raised is left out of the document instead of being shown as 0;
  // it appears with its first increment.
  EXPECT_FALSE(json::parse(before.body)["counters"].contains("rotate_events_total"));
  EXPECT_EQ(json::parse(after.body)["counters"]["lines_total"], 7);
  EXPECT_EQ(json::parse(after.body)["counters"]["rotate_events_total"], 1);
}

TEST(DashboardServer, HandlersRunSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  // Each handler waits until three have entered, which can happen at once only if the server runs
  // them in parallel. Run one after another, the first would time out at a count of 1 and the
  // second at 2, both answering 503, and only the third would succeed, so ok would end at 1
  // instead of 3. The count is never lowered, so a handler waking late still sees 3.
  auto h = [&](const HttpRequest&) {
    std::unique_lock lock(mu);
    ++inFlight;
    cv.notify_all();
    bool met = cv.wait_for(lock, 10s, [&] { return inFlight >= 3; });
    HttpResponse res{met ? http::status::ok : http::status::service_unavailable, 11};
    return res;
  };
  RunningServer s(h);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      if (roundTrip(s.port(), "GET", "/").status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 3);
}

TEST(DashboardServer, HandlerExceptionGivesServerError) {
  RunningServer s([](const HttpRequest& req) -> HttpResponse {
    if (req.target() == "/boom") throw std::runtime_error("boom");
    return HttpResponse{http::status::ok, 11};
  });
  Response r = roundTrip(s.port(), "GET", "/boom");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500u);
  // The exception must cost no more than its own request, so a second one has to be answered
  // normally.
  EXPECT_EQ(roundTrip(s.port(), "GET", "/").status, 200u);
}

TEST(DashboardServer, EmptyHostListensOnIPv4AndIPv6) {
  // An empty host with port 0 lets the system choose the port. Both connections below use that one
  // number, so it has to be open for IPv4 and IPv6 alike.
  RunningServer s([](const HttpRequest&) { return HttpResponse{http::status::ok, 11}; }, ":0");
  ASSERT_NE(s.port(), 0);
  EXPECT_EQ(roundTrip(s.port(), "GET", "/").status, 200u);
  Conn v6(s.port(), true);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send(request("GET", "/")));
  EXPECT_EQ(v6.Read().status, 200u);
}

TEST(DashboardServer, UnusableAddressesAreErrors) {
  // Holds a port so that one case finds it in use.
  testing::BusyPort holder;
  ASSERT_TRUE(holder.Listening());
  const std::string busy = holder.Addr();

  // A numeric port out of range and a port that is no number fail differently: 65536, one above
  // the maximum, is "invalid", while "-1" and "nosuchservice" are treated as service names that
  // cannot be found. An IPv6 address needs brackets, as its colons could not be told from the one
  // before the port.
  struct {
    std::string addr, want;
  } cases[] = {
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
      {"127.0.0.1", "missing port in address"},
      {"8080", "missing port in address"},
      {"[::1", "missing ']'"},
      {"::1:80", "too many colons"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:-1", "unknown port"},
      {"127.0.0.1:nosuchservice", "unknown port"},
      {"[::1]x:80", "after ']'"},
      {"192.0.2.1:0", "bind: "},  // not an address of this host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    DashboardServer server(
        c.addr, [](const HttpRequest&) { return HttpResponse{}; }, 3s);
    // Called directly on the test's thread, since a failure to listen makes it return at once with
    // the error instead of serving.
    Status st = server.ListenAndServe();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.want), std::string::npos) << st.message();
    EXPECT_EQ(st.message().rfind("listen tcp", 0), 0u) << st.message();
    server.Shutdown(Clock::now() + 1s);  // harmless after a failure
  }
}

TEST(DashboardServer, ServiceNamePortIsLookedUp) {
  // An obscure service from the system's services list, so that the port is free.
  servent* se = getservbyname("dircproxy", "tcp");
  if (!se) GTEST_SKIP() << "no dircproxy in the services list";
  // getservbyname gives the port in network byte order, stored in an int, so it is narrowed to 16
  // bits and converted before the comparison.
  const int want = ntohs(static_cast<uint16_t>(se->s_port));
  RunningServer s(
      [](const HttpRequest&) {
        return HttpResponse{http::status::ok, 11};
      },
      "127.0.0.1:dircproxy");
  // The port is fixed by the services list, so another program may already hold it. The server is
  // then done before it served anything, and the test is skipped rather than failed.
  if (s.Done()) GTEST_SKIP() << "port busy: " << s.Result().message();
  EXPECT_EQ(s.port(), want);
  EXPECT_EQ(roundTrip(want, "GET", "/").status, 200u);
}

TEST(DashboardServer, ShutdownBeforeListenReturnsAtOnce) {
  DashboardServer server(
      "127.0.0.1:0", [](const HttpRequest&) { return HttpResponse{}; }, 3s);
  // The shutdown has to be remembered: ListenAndServe runs on this same thread, and if it started
  // to serve, nobody would be left to stop it. BoundPort 0 shows that it never took a port.
  server.Shutdown(Clock::now() + 5s);
  auto start = Clock::now();
  Status st = server.ListenAndServe();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server.BoundPort(), 0);
}

TEST(DashboardServer, ShutdownLetsAnActiveRequestFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The handler reports that it has been entered and then blocks until the test releases it, which
  // keeps one request active for as long as the test needs. Its limit of 20 s is longer than the
  // shutdown's 5 s, so it cannot end the wait by itself.
  RunningServer s([&](const HttpRequest&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    HttpResponse res{http::status::ok, 11};
    res.body() = "finished";
    return res;
  });
  const int port = s.port();
  Conn c(port);
  ASSERT_TRUE(c.Send(request("GET", "/")));
  {
    // Shutdown may start only after the handler has been entered; before that the connection might
    // still count as idle and be closed.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::atomic<bool> shutdownReturned{false};
  // Shutdown blocks until the active request is finished or its deadline has passed, so it needs
  // its own thread while the test goes on to release the handler.
  std::thread stopper([&] {
    s.server.Shutdown(Clock::now() + 5s);
    shutdownReturned = true;
  });
  // New connections are refused while the active one finishes.
  EXPECT_TRUE(testing::WaitFor([&] { return !Conn(port).Connected(); }, 5s));
  EXPECT_FALSE(shutdownReturned.load());
  {
    // The flag is set under the mutex so that the change cannot fall between the handler's check
    // of it and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  Response r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "finished");
  // Whether the answer already says "close" depends on whether the session saw
  // the shutdown before it composed it; either way the connection must end.
  if (!r.header("Connection").empty()) {
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // WaitClosed gives a negative time if the connection is still open when the limit runs out, so
  // any value from 0 up means that the server closed it.
  EXPECT_GE(c.WaitClosed(5s), 0ms);
  stopper.join();
  ASSERT_TRUE(s.WaitDone(5s));
  EXPECT_TRUE(s.Result().ok());
}

// ---------------------------------------------------------------------------
// The abuse cases, against both servers built on the one HTTP server: the
// dashboard with its router and limits, and the sink with its own.

// A batch the sink accepts.
const std::string kBatch =
    R"({"collector_id":"0123456789ab","hostname":"h","endpoint":"","timestamp":)"
    R"("2026-12-20T08:00:05Z","levels":{"INFO":1},"counters":{},"http":{},"top_errors":[]})";

// Runs each test once per server, chosen by name. The helpers below hide the differences, so a
// test body can send a valid request and compare with goodStatus() without knowing which server
// answers.
class ServedTest : public DashboardServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool sink() const { return GetParam() == "sink"; }

  // The dashboard takes the header timeout in its constructor; the sink gets it by overriding one
  // field of its usual limits. The router is a local, so the lambda captures the shared pointer by
  // value and keeps it alive as long as the server. The default of 3 s is what the time windows in
  // the deadline test are built on.
  std::unique_ptr<HttpServer> make(std::chrono::nanoseconds headerTimeout = 3s) {
    if (!sink()) return std::make_unique<DashboardServer>("127.0.0.1:0", handler(), headerTimeout);
    auto router = std::make_shared<SinkServer>(SinkOptions{});
    HttpLimits limits = sinkLimits();
    limits.HeaderTimeout = headerTimeout;
    return std::make_unique<HttpServer>(
        "127.0.0.1:0", [router](const HttpRequest& req) { return router->Handle(req); }, limits,
        sinkErrorAnswer);
  }

  // The head of a request each server answers with goodStatus() once its body follows.
  std::string goodHead(const std::string& extra = "") const {
    return "POST " + std::string(sink() ? "/ingest" : "/metrics") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (sink() ? "Content-Type: application/json\r\n" : "") + extra +
           "Content-Length: " + std::to_string(goodBody().size()) + "\r\n\r\n";
  }
  std::string goodBody() const { return sink() ? kBatch : "ok"; }
  std::string good(const std::string& extra = "") const { return goodHead(extra) + goodBody(); }
  unsigned goodStatus() const { return sink() ? 204u : 200u; }

  // One good request on a new connection; its answer's status or 0.
  unsigned goodRoundTrip(int port) const {
    Conn c(port);
    if (!c.Connected() || !c.Send(good("Connection: close\r\n"))) return 0;
    return c.Read().status;
  }
};

// The last argument puts the parameter itself into the test name, so results are listed under
// "dashboard" and "sink" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(BothServers, ServedTest, ::testing::Values("dashboard", "sink"),
                         [](const auto& info) { return info.param; });

TEST_P(ServedTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RunningServer s(make());
  Conn c(s.port());
  ASSERT_TRUE(c.Connected());
  // The client holds its body back until it hears "100 Continue"; a server that
  // waits for the body without saying so leaves it waiting.
  ASSERT_TRUE(c.Send(goodHead("Expect: 100-continue\r\n")));
  Response interim = c.Read(false, 5s);
  ASSERT_TRUE(interim.ok);
  EXPECT_EQ(interim.status, 100u);
  ASSERT_TRUE(c.Send(goodBody()));
  Response r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, goodStatus());
  if (!sink()) checkBody(Body::kProm, r);
  // The connection stays good, and a request without the expectation gets no interim answer.
  ASSERT_TRUE(c.Send(good()));
  Response next = c.Read();
  ASSERT_TRUE(next.ok);
  // Had the server sent another "100 Continue", this read would have returned status 100 in place
  // of the final one.
  EXPECT_EQ(next.status, goodStatus());
}

TEST_P(ServedTest, MalformedRequestsGetAnErrorOrACloseAndTheServerGoesOn) {
  RunningServer s(make());
  // 2 << 20 is 2 MiB for one header line. The body case sends 4 << 20 bytes, which is the 4194304
  // it declares, so its only fault is the size.
  const std::string bigHeader = "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') +
                                "\r\n\r\n";
  const std::string bigBody = "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" +
                              std::string(4 << 20, 'b');
  // The binary case gives its length because it starts with a zero byte, which would otherwise end
  // the literal at once: four bytes and two line ends make 8.
  struct {
    std::string name, bytes;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
      {"bad version", "GET / HTTP/9\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"two content lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n"},
      {"authority form", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"},
      {"header too large", bigHeader},
      {"body too large", bigBody},
      {"half a request", "GET / HT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn conn(s.port());
      ASSERT_TRUE(conn.Connected());
      // The result is ignored on purpose: the server may refuse and close while a large request is
      // still being written, and the send then fails.
      conn.Send(c.bytes);
      // Closing the sending side tells the server that no more will come; otherwise it would go on
      // waiting for the rest of the request line until the header deadline.
      if (c.name == "half a request") conn.CloseWrite();
      Response r = conn.Read(false, 5s);
      // A close without any answer is accepted too. If there is an answer, it must blame the
      // client with a 4xx status.
      if (r.ok) {
        EXPECT_GE(r.status, 400u) << r.body.substr(0, 80);
        EXPECT_LT(r.status, 500u);
      }
    }
    EXPECT_EQ(goodRoundTrip(s.port()), goodStatus());
  }
}

TEST_P(ServedTest, DeclaredBodyOverTheLimitIsRefusedWithoutReadingIt) {
  RunningServer s(make());
  Conn c(s.port());
  ASSERT_TRUE(c.Connected());
  // The declared length alone is enough for the refusal; no body follows.
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 2097152\r\n\r\n"));
  Response r = c.Read(false, 5s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 413u);
  // The server has not read the declared body, so it could not tell where a next request would
  // begin; the connection has to end.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_GE(c.WaitClosed(5s), 0ms);
}

TEST_P(ServedTest, KeepAliveServesManyRequestsOnOneConnection) {
  RunningServer s(make());
  Conn c(s.port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.Send(good()));
    Response r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, goodStatus());
    EXPECT_NE(r.header("Connection"), "close");
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.Send(good() + good()));
  EXPECT_EQ(c.Read().status, goodStatus());
  EXPECT_EQ(c.Read().status, goodStatus());
  // A client's "Connection: close" is honoured.
  ASSERT_TRUE(c.Send(good("Connection: close\r\n")));
  ASSERT_TRUE(c.Read().ok);
  EXPECT_GE(c.WaitClosed(5s), 0ms);
}

// A client that never finishes its headers is dropped after about the deadline,
// on a new connection and on a kept-alive one, while other clients are served.
TEST_P(ServedTest, HeaderDeadlineDropsStalledClientsOthersAreServed) {
  RunningServer s(make());
  // Taken before the first connection, so the times below include connecting. They are also
  // measured one after another from this same start, so a later figure includes the earlier waits.
  // The window from 2.5 s to 9 s leaves room around the 3 s deadline for slow machines.
  const auto start = Clock::now();
  Conn stalledNew(s.port());
  ASSERT_TRUE(stalledNew.Connected());
  ASSERT_TRUE(stalledNew.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  Conn silent(s.port());
  ASSERT_TRUE(silent.Connected());
  Conn kept(s.port());
  ASSERT_TRUE(kept.Connected());
  ASSERT_TRUE(kept.Send(good()));
  ASSERT_TRUE(kept.Read().ok);
  ASSERT_TRUE(kept.Send("GET /metrics HTTP/1.1\r\n"));  // then nothing more

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  // A well-behaved client that keeps sending on one connection; it gives up at the first failure,
  // so a server blocked by the stalled clients shows as a count that stops rising.
  std::thread other([&] {
    Conn c(s.port());
    while (!stop) {
      if (!c.Send(good()) || !c.Read().ok) return;
      ++served;
      std::this_thread::sleep_for(50ms);  // paces the client; not a synchronisation
    }
  });

  auto waited = [&](Conn& c) {
    c.WaitClosed(15s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  auto tNew = waited(stalledNew);
  // Read right after the first drop, so it counts what was served during the stall. At one request
  // per 50 ms, 3 s leave room for far more than the 5 required.
  int servedBeforeDrop = served.load();
  auto tSilent = waited(silent);
  auto tKept = waited(kept);
  for (auto t : {tNew, tSilent, tKept}) {
    EXPECT_GE(t, 2500ms);
    EXPECT_LE(t, 9000ms);
  }
  EXPECT_GE(servedBeforeDrop, 5) << "other clients must be served while one stalls";
  EXPECT_TRUE(testing::WaitFor([&] { return served.load() > servedBeforeDrop + 2; }, 5s))
      << "and after";
  stop = true;
  other.join();
}

// The header deadline runs from a new connection's accept, and on a kept-alive
// connection from the next request's first byte: an idle kept-alive connection
// is not timed out by it.
TEST_P(ServedTest, KeptAliveConnectionMayIdleBeyondTheHeaderDeadline) {
  RunningServer s(make(300ms));
  Conn kept(s.port());
  ASSERT_TRUE(kept.Connected());
  ASSERT_TRUE(kept.Send(good()));
  ASSERT_TRUE(kept.Read().ok);
  Conn silent(s.port());
  ASSERT_TRUE(silent.Connected());
  EXPECT_GE(silent.WaitClosed(5s), 0ms) << "a silent new connection is still dropped";
  // Here the negative result is the wanted one: still open after 1.5 s, five times the 300 ms
  // deadline, on top of the time the silent connection took to be dropped.
  EXPECT_EQ(kept.WaitClosed(1500ms), -1s) << "an idle kept-alive connection was closed";
  ASSERT_TRUE(kept.Send(good()));
  Response r = kept.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, goodStatus());
}

TEST_P(ServedTest, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  RunningServer s(make());
  const int port = s.port();
  Conn idleAfterRequest(port);
  ASSERT_TRUE(idleAfterRequest.Send(good()));
  ASSERT_TRUE(idleAfterRequest.Read().ok);
  Conn neverSent(port);
  ASSERT_TRUE(neverSent.Connected());
  // Let the server take the second connection before shutting down.
  ASSERT_EQ(goodRoundTrip(port), goodStatus());

  auto start = Clock::now();
  // The deadline is a point in time, not a duration. Returning within 2 s, well before the 5 s are
  // up, shows that idle connections are closed at once and not waited for.
  s.server.Shutdown(start + 5s);
  EXPECT_LT(Clock::now() - start, 2s) << "nothing was active; Shutdown must not wait";
  EXPECT_GE(idleAfterRequest.WaitClosed(2s), 0ms);
  EXPECT_GE(neverSent.WaitClosed(2s), 0ms);
  ASSERT_TRUE(s.WaitDone(5s));
  EXPECT_TRUE(s.Result().ok()) << s.Result().message();
  EXPECT_FALSE(Conn(port).Connected());
}

TEST_P(ServedTest, ShutdownCutsOffASlowClientAtTheDeadline) {
  RunningServer s(make());
  Conn slow(s.port());
  // Headers complete, body still coming: an active request.
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
  // Make sure the server is reading that body before the shutdown starts.
  ASSERT_EQ(goodRoundTrip(s.port()), goodStatus());
  auto start = Clock::now();
  s.server.Shutdown(start + 1500ms);
  auto took = Clock::now() - start;
  // The lower bound shows that Shutdown gave the active request its time, the upper one that it
  // did not wait beyond the deadline. Cutting the client off still counts as a normal end, so the
  // server's result below is ok.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  EXPECT_GE(slow.WaitClosed(5s), 0ms);
  ASSERT_TRUE(s.WaitDone(5s));
  EXPECT_TRUE(s.Result().ok());
}

}  // namespace
}  // namespace quellan
