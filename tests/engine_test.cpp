// The engine of extended tasks: the map of blocks, and whole transfers against servers that break
// off, change their file, refuse, and lie about ranges.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <utility>

#include "Tarnwick/engine/bucket.h"
#include "Tarnwick/engine/judge.h"
#include "Tarnwick/engine/transfer.h"
#include "Tarnwick/netrc.h"
#include "common/fieldtext.h"
#include "support/http_server.h"
#include "support/processes.h"

using namespace engine;
using namespace test_support;
using namespace std::chrono_literals;

namespace {

// ---- The map of blocks, with made-up connections that are fast, slow, break and steal.

struct Course {
    explicit Course(unsigned seed) : random(seed) {}
    std::uint64_t Below(std::uint64_t limit) { return random() % limit; }

    void Give(int owner) {
        if (blocks.Take(owner, Below(2) ? kUnknown : kLeastBlock)) return;
        blocks.Steal(owner, rates, Below(2) ? kLeastBlock : kLeastSteal);
    }

    void Bring(int owner) {
        const std::uint64_t from = blocks.Left(owner).begin;
        const auto rate = static_cast<std::uint64_t>(rates[owner]);
        const std::uint64_t mine = blocks.Advance(owner, 1 + Below(rate));
        if (mine > 0) fetched.push_back({from, from + mine});
    }

    std::mt19937 random;
    Blocks blocks{0};
    std::vector<double> rates;
    std::vector<Range> fetched;
};

TEST(Blocks, EveryByteIsFetchedOnceAndItEnds) {
    for (unsigned seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Course course(seed);
        const std::uint64_t size = 1 + course.Below(20'000'000);
        for (std::uint64_t at = course.Below(size); course.fetched.size() < 5 && at < size;) {
            const std::uint64_t end = std::min(size, at + 1 + course.Below(700'000));
            course.fetched.push_back({at, end});
            at = end + 1 + course.Below(700'000);
        }
        course.blocks = Blocks(size, course.fetched);
        EXPECT_EQ(course.blocks.Have(), course.fetched);
        const int owners = 1 + static_cast<int>(course.Below(10));
        course.blocks.Share(static_cast<std::uint64_t>(owners));
        for (int i = 0; i < owners; ++i) course.rates.push_back(course.Below(4) ? 300'000 : 5'000);
        for (int steps = 0; !course.blocks.Complete() && steps < 100'000; ++steps) {
            for (int owner = 0; owner < owners; ++owner) {
                const bool ends = course.blocks.Left(owner).Size() == 0;
                if (ends || course.Below(20) == 0) course.blocks.Release(owner);  // or breaks
                ends ? course.Give(owner) : course.Bring(owner);
            }
        }
        EXPECT_TRUE(course.blocks.Complete());
        std::sort(course.fetched.begin(), course.fetched.end(),
                  [](const Range& one, const Range& other) { return one.begin < other.begin; });
        std::uint64_t end = 0;
        for (const Range& range : course.fetched) {
            ASSERT_EQ(range.begin, end) << "a gap, or something was fetched twice";
            end = range.end;
        }
        EXPECT_EQ(end, size);
    }
}

TEST(Blocks, StealingFollowsTheRates) {
    const struct {
        std::uint64_t missing;
        double victim, thief;
        std::uint64_t least, stolen;  // 0: it is left alone
    } rows[] = {
        {8 << 20, 1e6, 1e6, kLeastSteal, 4 << 20}, {8 << 20, 1e6, 7e6, kLeastSteal, 7 << 20},
        {8 << 20, 1e8, 1e8, kLeastSteal, 0},       {1 << 20, 1e6, 1e6, kLeastSteal, 1 << 19},
        {1 << 20, 1e6, 1e6, kLeastBlock, 0},       {300'000, 1e5, 1e7, kLeastSteal, 300'000},
        {300'000, 1e5, 1e5, kLeastSteal, 0},       {300'000, 0, 1e6, kLeastSteal, 300'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.missing) + " at " + std::to_string(row.victim));
        Blocks blocks(row.missing);
        blocks.Take(0);
        const auto range = blocks.Steal(1, {row.victim, row.thief}, row.least);
        EXPECT_NEAR(static_cast<double>(range ? range->Size() : 0), static_cast<double>(row.stolen),
                    2.0 * kAlignment);
        EXPECT_EQ(range.has_value(), row.stolen != 0);
    }
}

// ---- The limit, with a clock of its own.

TEST(Bucket, KeepsTheRateAndStarvesNobody) {
    constexpr std::uint64_t kRate = 100'000;
    for (const int owners : {1, 2, 9}) {
        SCOPED_TRACE(owners);
        Bucket bucket;
        Bucket::Time now{};
        bucket.SetRate(kRate, now);
        std::vector<std::uint64_t> got(owners);
        // Owners bring pieces of different sizes until they have to wait.
        const auto bring = [&](int owner) {
            const std::uint64_t piece = 500 + 100 * owner;
            while (bucket.Take(owner, piece, now)) got[owner] += piece;
        };
        for (int owner = 0; owner < owners; ++owner) bring(owner);
        EXPECT_EQ(std::count(got.begin(), got.end(), 0U), owners) << "comes before its time";
        for (const auto end = now + 20s; now < end; now += 20ms) {
            for (int id = bucket.Next(now); id != -1; id = bucket.Next(now)) bring(id);
        }
        const double all = std::accumulate(got.begin(), got.end(), 0.0);
        EXPECT_NEAR(all, 20.0 * kRate, 0.01 * all);
        for (const auto each : got)
            EXPECT_NEAR(static_cast<double>(each), all / owners, 0.7 * all / owners);
        // Of a long silence little is made up for; and without a limit all go on.
        now += 60s;
        while (bucket.Next(now) != -1) now += 1ns;
        EXPECT_TRUE(bucket.Take(0, kRate / 4, now));
        EXPECT_FALSE(bucket.Take(0, kRate / 10, now));
        bucket.SetRate(0, now);
        EXPECT_EQ(bucket.Next(now), 0);
    }
}

// ---- Whole transfers.

const std::string kBody = TestBytes(3'000'000);
const std::string kOther = TestBytes(3'000'001).substr(1);
constexpr const char* kOld = "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
constexpr std::time_t kOldTime = 1704067200;
constexpr const char* kDate = "Date: Tue, 02 Jan 2024 00:00:00 GMT\r\n";

// A file as a good server has it.
struct Served {
    const std::string& body = kBody;
    std::string tag = "\"one\"";
    std::string headers = "";
};

// What stands behind `name` in the request's header; empty when it is not there.
std::string Header(const std::string& request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + name.size() + 4;
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

Reply Answer(int code, const std::string& headers, const std::string& body,
             std::size_t most = std::string::npos) {
    Reply reply;
    reply.Send("HTTP/1.1 " + std::to_string(code) + " X\r\nConnection: close\r\n" + headers +
               "\r\n" + body.substr(0, most));
    if (most < body.size()) reply.Pause(200ms).Reset();
    return reply;
}

std::string Length(std::size_t size) {
    return "Content-Length: " + std::to_string(size) + "\r\n";
}

// The right answer to a request for the file, of which at most `most` bytes of body come.
Reply Good(const std::string& request, const Served& file = {},
           std::size_t most = std::string::npos) {
    const std::string tag = file.tag.empty() ? "" : "ETag: " + file.tag + "\r\n";
    const std::string common = tag + file.headers;
    unsigned long begin = 0, end = 0;
    const int read = std::sscanf(Header(request, "Range").c_str(), "bytes=%lu-%lu", &begin, &end);
    const std::string condition = Header(request, "If-Range");
    if (read < 1 || begin >= file.body.size() ||
        (!condition.empty() && (common.find(": " + condition + "\r\n") == std::string::npos ||
                                condition.starts_with("W/")))) {
        return Answer(200, common + Length(file.body.size()), file.body, most);
    }
    end = read < 2 ? file.body.size() : std::min(end + 1, file.body.size());
    return Answer(206,
                  common + Length(end - begin) + "Content-Range: bytes " + std::to_string(begin) +
                      "-" + std::to_string(end - 1) + "/" + std::to_string(file.body.size()) +
                      "\r\n",
                  file.body.substr(begin, end - begin), most);
}

class Patient : public Watcher {
  public:
    bool EndAsked() override { return stop; }
    void Known(std::uint64_t, const tagTaskAnswer&) override {}
    void Progress(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    std::atomic<bool> stop{false};
};

using Script = HttpServer::Script;

struct Lie {
    const char* name;
    Script script;
    int connections = 1;
    TaskReason reason = TaskReason::kNone;  // kNone: it finishes
    std::size_t most = 1;                   // requests
    const std::string* body = &kBody;       // of the finished file
    int tries = 3;
    std::string path = "/file";
    std::time_t modified = 0;  // the time of the finished file; 0: that of its last write
};

void Tell(const Lie& lie) {
    SCOPED_TRACE(lie.name);
    HttpServer server(lie.script);
    const TempDir directory;
    engine::Task task;
    task.url = server.Url(lie.path);
    task.path = directory.Path("f.part");
    task.userAgent = "test";
    task.keeps = true;
    task.connections = lie.connections;
    task.tries = lie.tries;
    task.remoteTime = true;
    // Those that are not silent must not meet a limit on a busy machine.
    const bool silent = lie.reason == TaskReason::kTimeout || lie.reason == TaskReason::kStalled;
    task.answerSeconds = task.stallSeconds = silent ? 1 : 20;
    task.waitSeconds = 0;
    Patient watcher;
    const std::time_t begin = std::time(nullptr) - 1;
    const Result result = Fetch(task, watcher);
    EXPECT_EQ(ReasonName(result.answer.Reason), std::string(ReasonName(lie.reason)))
        << result.answer.strMessage;
    EXPECT_LE(server.RequestCount(), lie.most);
    if (lie.reason == TaskReason::kNone) {
        EXPECT_EQ(result.end, End::kFinished);
        EXPECT_TRUE(ReadFile(task.path) == *lie.body) << "another file than was sent";
        struct stat status {};
        stat(task.path.c_str(), &status);
        EXPECT_TRUE(lie.modified == 0 ? status.st_mtime >= begin : status.st_mtime == lie.modified)
            << status.st_mtime;
    } else {
        EXPECT_EQ(result.end, End::kFailed);
        EXPECT_FALSE(result.answer.strMessage.empty());
        PartRecord record;
        EXPECT_TRUE(ReadPartRecord(task.path, record));
        const std::string part = ReadFile(task.path);
        for (const Range& range : record.have) {
            EXPECT_EQ(part.compare(range.begin, range.Size(), *lie.body, range.begin, range.Size()),
                      0)
                << "the record tells of bytes that are not there";
        }
    }
    for (const std::string& request : server.Requests()) {
        EXPECT_EQ(Header(request, "Accept-Encoding"), "");
        EXPECT_EQ(Header(request, "User-Agent"), "test");
    }
}

void Tell(const std::vector<Lie>& lies) {
    InParallel(
        lies.size(), [&](std::size_t i) { Tell(lies[i]); }, 12);
}

Script Always(const Reply& reply) {
    return [reply](const std::string&, std::size_t) { return reply; };
}

Script Status(int code, const std::string& headers = "") {
    return Always(Answer(code, headers + Length(4), "gone"));
}

// The first requests are answered by `first`, one each; then come good answers.
Script Then(std::vector<Reply> first, Served file = {}) {
    return [=](const std::string& request, std::size_t number) {
        return number < first.size() ? first[number] : Good(request, file);
    };
}

// The first answer breaks off after a million bytes, the rest is what `second` says.
Script Torn(Script second, Served file = {}) {
    return [=](const std::string& request, std::size_t number) {
        return number == 0 ? Good(request, file, 1'000'000) : second(request, number);
    };
}

// A header line of the second answer says something else.
Script TornAndFalse(const std::string& headers, int code = 206) {
    return Torn([=](const std::string& request, std::size_t number) {
        return number == 1 ? Answer(code, headers, kBody.substr(1'000'000)) : Good(request);
    });
}

const std::string kRest = Length(2'000'000);

std::string RangeIs(const std::string& value) {
    return kRest + "ETag: \"one\"\r\nContent-Range: " + value + "\r\n";
}

TEST(Engine, OneRequestIsEnough) {
    static const std::string empty;
    const Served dated{kBody, "", std::string(kOld) + kDate};
    Tell({
        {"a file", Then({})},
        {"four connections and a small file", Then({}, {empty}), 4, {}, 1, &empty},
        {"an empty file", Always(Answer(200, Length(0), "")), 1, {}, 1, &empty},
        {"no content", Always(Answer(204, "", "")), 1, {}, 1, &empty},
        {"no length", Always(Answer(200, "", kBody))},
        {"an empty body without a length", Always(Answer(200, "", "")), 1, {}, 1, &empty},
        {"chunks",
         Always(Answer(200, "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n")),
         1,
         {},
         1,
         [] {
             static const std::string abc = "abc";
             return &abc;
         }()},
        {"encoded", Always(Answer(200, "Content-Encoding: gzip\r\n" + Length(kBody.size()), kBody)),
         1},
        {"encoded, several",
         Then({Answer(200, "Content-Encoding: gzip\r\n" + Length(kBody.size()), kBody)}), 4},
        {"a redirect", Then({Reply::Redirect("/there")}), 1, {}, 2},
        {"a part that nobody asked for", Always(Answer(206, Length(4), "gone")), 1,
         TaskReason::kHttpStatus},
        {"dated", Then({}, dated), 1, {}, 1, &kBody, 3, "/file", kOldTime},
        {"no date", Then({}, {kBody, "", "Last-Modified: long ago\r\n"})},
    });
}

TEST(Engine, RetriesByClass) {
    const auto http = TaskReason::kHttpStatus;
    std::atomic<std::int64_t> busy{0};
    Tell({
        {"404", Status(404), 1, http},
        {"401", Status(401), 4, http},
        {"501", Status(501), 1, http},
        {"300", Status(300), 1, http},
        {"304 that nobody asked for", Always(Answer(304, "", "")), 1, http},
        {"503 for ever", Status(503), 1, http, 3},
        {"503 twice", Then({Answer(503, Length(0), ""), Answer(503, Length(0), "")}), 1, {}, 3},
        {"an hour", Status(429, "Retry-After: 3600\r\n"), 1, http},
        {"a moment",
         [&](const std::string& request, std::size_t number) {
             const auto now = std::chrono::steady_clock::now().time_since_epoch() / 1ms;
             if (number == 0) busy = now;
             return number > 0 && now - busy > 900
                        ? Good(request)
                        : Answer(number == 0 ? 429 : 404, "Retry-After: 1\r\n" + Length(0), "");
         },
         1,
         {},
         2},
        {"silence", Always(Reply().Silence()), 1, TaskReason::kTimeout, 3},
        {"closes", Always(Reply()), 1, TaskReason::kBrokenOff, 6},
        {"stalls", Always(Reply::Head("9", "x").Silence()), 1, TaskReason::kStalled, 4},
        {"redirects for ever", Always(Reply::Redirect("/on")), 1, TaskReason::kRedirects, 31},
        {"redirect to a file", Always(Reply::Redirect("file:///etc/passwd")), 1,
         TaskReason::kRedirects},
        {"404 without its body", Always(Answer(404, Length(9), "").Silence()), 1, http},
        {"length 2^64", Always(Answer(200, "Content-Length: 18446744073709551616\r\n", "x")), 1,
         TaskReason::kProtocol},
        {"a long header", Status(200, "X: " + std::string(200'000, 'x') + "\r\n"), 1,
         TaskReason::kProtocol},
        {"no HTTP", Always(Reply().Send("220 welcome\r\n\r\n")), 1, TaskReason::kProtocol, 3},
        {"a port that is none", Then({}), 1, TaskReason::kAddress, 0, &kBody, 3, "99999/"},
        {"length 2^63 - 1", Always(Reply::Head("9223372036854775807")), 1, TaskReason::kNoSpace},
        {"a chunk cut off", Always(Answer(200, "Transfer-Encoding: chunked\r\n", "5\r\nab")), 1,
         TaskReason::kBrokenOff, 4},
    });
}

TEST(Engine, ATryContinues) {
    const auto inPieces = [](std::size_t piece, Served file) {
        return [=](const std::string& request, std::size_t) { return Good(request, file, piece); };
    };
    const Served weak{kBody, "W/\"one\""};
    const Served dated{kBody, "", std::string(kOld) + kDate};
    const Served young{kBody, "", std::string(kOld) + "Date: Mon, 01 Jan 2024 00:00:59 GMT\r\n"};
    const Served fresh{kBody, "\"1\"",
                       std::string(kOld) + "Date: Mon, 01 Jan 2024 00:00:01 GMT\r\n"};
    const Served bare{kBody, ""};
    const Served whole{kBody, "\"one\"", "Accept-Ranges: none\r\n"};
    const auto broken = TaskReason::kBrokenOff;
    Tell({
        {"ten breaks", inPieces(300'000, {}), 1, {}, 11},
        {"ten breaks, by date", inPieces(300'000, dated), 1, {}, 11, &kBody, 3, "/", kOldTime},
        {"ten breaks, four connections", inPieces(300'000, {}), 4, {}, 20},
        {"always at the same byte", inPieces(1'000'000, bare), 1, broken, 4},
        {"a weak tag is no proof", inPieces(1'000'000, weak), 1, broken, 4},
        {"nor is a young date", inPieces(1'000'000, young), 1, broken, 4},
        {"nor is a tag of a second", inPieces(1'000'000, fresh), 1, broken, 4},
        {"no parts are served", inPieces(1'000'000, whole), 1, broken, 4},
        {"several, and nothing tells", Then({}, bare), 4, {}, 2},
        {"nothing new each time",
         Torn([](const std::string& request, std::size_t) { return Good(request, {}, 0); }), 1,
         broken, 8},
    });
}

TEST(Engine, TheFileChangesOrRangesLie) {
    const Served other{kOther, "\"two\""};
    const auto changing = [](const std::string& request, std::size_t number) {
        return Good(request, {kBody, "\"" + std::to_string(number) + "\""}, 1'000'000);
    };
    const auto stupid = [](const std::string&, std::size_t number) {
        return Answer(200, "ETag: \"one\"\r\n" + Length(kBody.size()), kBody,
                      number == 0 ? 1'000'000 : kBody.size());
    };
    const std::string right = "bytes 1000000-2999999/3000000";
    Tell({
        {"changed", Torn(Then({}, other)), 1, {}, 2, &kOther},
        {"changes each time", changing, 1, TaskReason::kChanged, 3},
        {"knows no ranges", stupid, 1, {}, 2},
        {"knows no ranges, four connections",
         [](const std::string&, std::size_t) {
             return Answer(200, "ETag: \"one\"\r\n" + Length(kBody.size()), kBody);
         },
         4,
         {},
         1},
        {"416", TornAndFalse("Content-Range: bytes */5\r\n" + Length(0), 416), 1, {}, 3},
        {"another range", TornAndFalse(RangeIs("bytes 5-2000004/3000000")), 1, {}, 3},
        {"another total", TornAndFalse(RangeIs("bytes 1000000-2999999/3000001")), 1, {}, 3},
        {"another end", TornAndFalse(RangeIs("bytes 1000000-2999998/3000000")), 1, {}, 3},
        {"an unknown total", TornAndFalse(RangeIs("bytes 1000000-2999999/*")), 1, {}, 3},
        {"no range", TornAndFalse(kRest), 1, {}, 3},
        {"another tag", TornAndFalse("ETag: \"x\"\r\n" + RangeIs(right)), 1, {}, 3},
        {"many parts",
         TornAndFalse("Content-Type: multipart/byteranges; boundary=x\r\n" + RangeIs(right)),
         1,
         {},
         3},
        {"encoded", TornAndFalse("Content-Encoding: gzip\r\n" + RangeIs(right)), 1, {}, 3},
        {"no tag", TornAndFalse(kRest + "Content-Range: " + right + "\r\n"), 1, {}, 3},
        {"no last chunk",
         Torn([=](const std::string&, std::size_t) {
             return Answer(206,
                           "Transfer-Encoding: chunked\r\nETag: \"one\"\r\nContent-Range: " +
                               right + "\r\n",
                           "1E8480\r\n" + kBody.substr(1'000'000))
                 .Silence();
         }),
         1,
         {},
         2},
        {"chunks broken off",
         Then({Answer(200, "Transfer-Encoding: chunked\r\nETag: \"one\"\r\n", "3\r\nabc\r\n")}),
         1,
         {},
         2},
        {"the right one", TornAndFalse(RangeIs(right)), 1, {}, 2},
    });
}

// Serves ranges of the file, with what `otherwise` says for requests behind the first.
Script Beside(std::function<std::optional<Reply>(const std::string&, std::size_t)> otherwise) {
    return [=](const std::string& request, std::size_t number) {
        const auto reply = number == 0 ? std::nullopt : otherwise(request, number);
        return reply ? *reply : Good(request);
    };
}

TEST(Engine, SeveralConnections) {
    const auto refuse = [](int code) {
        return Beside([=](const std::string&, std::size_t number) {
            return number < 2 || number > 5 ? std::nullopt
                                            : std::optional<Reply>(Answer(code, Length(0), ""));
        });
    };
    const auto balanced = [](const std::string& request, std::size_t number) {
        return Good(request, {kBody, number % 2 == 0 ? "\"a\"" : "\"b\""});
    };
    Tell({
        {"four", Then({}), 4, {}, 8},
        {"ten", Then({}), 10, {}, 14},
        {"503 for some", refuse(503), 4, {}, 12},
        {"403 for some", refuse(403), 8, {}, 20},
        {"broken for some",
         Beside([](const std::string&, std::size_t number) {
             return number % 2 == 0 ? std::nullopt : std::optional<Reply>(Reply().Reset());
         }),
         4,
         {},
         20},
        {"two servers that do not agree", balanced, 4, {}, 6},
        {"changed",
         Beside([](const std::string& request, std::size_t) {
             return std::optional<Reply>(Good(request, {kOther, "\"two\""}));
         }),
         4,
         {},
         6,
         &kOther},
        {"all but the first are silent", Beside([](const std::string& request, std::size_t) {
             return std::optional<Reply>(Good(request, {}, 0).Silence());
         }),
         4, TaskReason::kBrokenOff, 30},
        {"all but the first stall", Beside([](const std::string&, std::size_t number) {
             return std::optional<Reply>(Reply().Pause(number * 100ms).Silence());
         }),
         4, TaskReason::kTimeout, 30},
        {"another tag, then silence",
         [](const std::string& request, std::size_t number) {
             if (number < 2) return Good(request, {}, number == 0 ? kUnknown : 90'000).Silence();
             return number == 2 ? Good(request, {kOther, "\"two\""}, 0) : Reply().Silence();
         },
         4, TaskReason::kTimeout, 30},
        {"one is silent",
         Beside([](const std::string&, std::size_t number) {
             return number == 2 ? std::optional<Reply>(Reply().Silence()) : std::nullopt;
         }),
         4,
         {},
         12},
    });
}

TEST(Engine, AStopEndsEveryPhase) {
    const std::pair<const char*, Reply> phases[] = {
        {"silence", Reply().Silence()},
        {"head", Reply().Send("HTTP/1.1 200 OK\r\n").Silence()},
        {"body", Reply::Head("100", "x").Silence()},
        {"a flood", Reply::Head("").Stream(50'000'000)},
        {"a pause", Reply()},
    };
    InParallel(std::size(phases), [&](std::size_t i) {
        SCOPED_TRACE(phases[i].first);
        HttpServer server({phases[i].second});
        const TempDir directory;
        engine::Task task;
        task.url = server.Url();
        task.path = directory.Path("f.part");
        task.tries = 100;
        Patient watcher;
        std::thread stopper([&] {
            EXPECT_TRUE(WaitUntil([&] { return server.RequestCount() > 0; }));
            std::this_thread::sleep_for(50ms);
            watcher.stop = true;
        });
        EXPECT_EQ(Fetch(task, watcher).end, End::kStopped);
        EXPECT_TRUE(watcher.stop);
        stopper.join();
    });
}

// Holds a transfer back from the first million bytes on until some more have come.
class Holding : public Patient {
  public:
    void Progress(std::uint64_t, std::uint64_t, std::uint64_t received) override {
        // What came since the last time was not limited.
        if (holds_ && from_ == 0) from_ = received;
        holds_ = received >= 1'000'000 && (from_ == 0 || received < from_ + 16'000);
        turns += holds_;
    }
    std::uint64_t MostPerSecond() override { return holds_ ? 8 * 1024 : 0; }
    int turns = 0;

  private:
    bool holds_ = false;
    std::uint64_t from_ = 0;
};

TEST(Engine, WhatIsHeldBackIsNoSilence) {
    const Reply alone = Reply::Head("3000000", kBody.substr(0, 1'000'000))
                            .Pause(200ms)
                            .Send(kBody.substr(1'000'000));
    InParallel(2, [&](std::size_t i) {
        HttpServer server(i == 0 ? Always(alone) : Then({}));
        const TempDir directory;
        engine::Task task;
        task.url = server.Url();
        task.path = directory.Path("f.part");
        task.connections = i == 0 ? 1 : 4;
        task.stallSeconds = 1;
        Holding watcher;
        const Result result = Fetch(task, watcher);
        EXPECT_EQ(result.end, End::kFinished) << result.answer.strMessage;
        EXPECT_EQ(result.answer.nTries, 0);
        EXPECT_GT(watcher.turns, 3);
        EXPECT_LE(server.RequestCount(), i == 0 ? 1U : 4U);
        EXPECT_TRUE(ReadFile(task.path) == kBody);
    });
}

// ---- The record of a partial file.

TEST(Engine, ARunContinues) {
    const TempDir directory;
    engine::Task task;
    task.path = directory.Path("f.part");
    task.keeps = true;
    task.tries = 1;
    task.ifNoneMatch = "\"none\"";
    const auto run = [&] {
        Patient watcher;
        return Fetch(task, watcher);
    };
    // The first try brings two of three million bytes, the second one, which has none left,
    // nothing.
    HttpServer broken([&](const std::string& request, std::size_t number) {
        return number == 0 ? Good(request, {}, 2'000'000) : Reply();
    });
    task.url = broken.Url();
    EXPECT_EQ(run().end, End::kFailed);
    PartRecord record;
    EXPECT_TRUE(ReadPartRecord(task.path, record));
    EXPECT_EQ(BytesIn(record.have), 2'000'000U);
    const std::string part = ReadFile(task.path);
    const std::string both = ReadFile(task.path + PART_RECORD_ENDING);
    const std::string info = both.substr(0, both.find('\0'));

    HttpServer good([](const std::string& request, std::size_t) { return Good(request); });
    HttpServer other([](const std::string& request, std::size_t) {
        return Good(request, {kOther, "\"two\""});
    });
    std::string elsewhere = info;
    elsewhere.replace(elsewhere.find("boot=") + 5, 4, "XXXX");
    const struct {
        const char* name;
        HttpServer& from;
        std::string part, info;
        std::uint64_t had;
        const std::string& body;
    } rows[] = {
        {"continues", good, part, info, 2'000'000, kBody},
        {"changed", other, part, info, 0, kOther},
        {"a damaged record", good, part, elsewhere, 0, kBody},
        {"a torn record", good, part, info.substr(0, info.size() / 2), 0, kBody},
        {"only its first part", good, part, info.substr(0, info.find("time=")), 2'000'000, kBody},
        {"its copy", good, part, std::string(PART_RECORD_COPY, 'x') + both.substr(PART_RECORD_COPY),
         2'000'000, kBody},
        {"a shorter file", good, part.substr(1), info, 0, kBody},
        {"no record", good, part, "", 0, kBody},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(task.path, row.part);
        WriteFile(task.path + PART_RECORD_ENDING, row.info);
        task.url = row.from.Url();
        const std::size_t before = row.from.RequestCount();
        const Result result = run();
        EXPECT_EQ(result.end, End::kFinished) << result.answer.strMessage;
        EXPECT_EQ(result.answer.uHad, row.had);
        EXPECT_EQ(row.from.RequestCount() - before, 1U);
        const std::string last = row.from.Requests().back();
        EXPECT_NE(Has(last, "Range: "), Has(last, "If-None-Match: "));
        EXPECT_TRUE(ReadFile(task.path) == row.body);
    }
}

// What is sent where: the task's own server leads to another one, which first breaks off.
TEST(Engine, SecretsStayAtTheirServer) {
    HttpServer other([](const std::string& request, std::size_t number) {
        return Good(request, {}, number == 0 ? 1'000'000 : std::string::npos);
    });
    HttpServer server(
        {Reply::Redirect("http://joe:secret@localhost:" + std::to_string(other.Port()) + "/file")});
    const TempDir directory;
    engine::Task task;
    task.url = server.Url();
    task.path = directory.Path("f.part");
    task.headers = {"authorization: 1", "Cookie: 2", "Host: three", "X-Own: 4", "Accept:"};
    Patient watcher;
    const Result result = Fetch(task, watcher);
    EXPECT_EQ(result.end, End::kFinished);
    EXPECT_EQ(result.answer.strFinalUrl,
              "http://localhost:" + std::to_string(other.Port()) + "/file");
    // What followed the redirect, and what went to its end at once.
    ASSERT_EQ(other.RequestCount(), 2U);
    for (const HttpServer* each : {&server, &other}) {
        for (const std::string& request : each->Requests()) {
            const bool own = each == &server;
            EXPECT_EQ(Header(request, "authorization"), own ? "1" : "");
            EXPECT_EQ(Header(request, "Cookie"), own ? "2" : "");
            EXPECT_EQ(Header(request, "Host") == "three", own);
            EXPECT_EQ(Header(request, "X-Own"), "4");
            EXPECT_FALSE(Has(request, "Accept:"));
        }
    }
}

TEST(Engine, LogsInWhereItIsAsked) {
    const Reply challenge = Answer(401, "WWW-Authenticate: Basic realm=\"x\"\r\n" + Length(0), "");
    // It breaks off, so that it is asked once more, without the redirect.
    HttpServer foreign([=](const std::string& request, std::size_t number) {
        return number == 0 ? Good(request, {}, 1'000'000) : challenge;
    });
    const std::string basic = "Basic am9lOnA6";  // joe:p:
    const struct {
        std::string challenge, proof, path, password;
        TaskReason reason;
        std::size_t requests;
    } rows[] = {
        {"Basic", basic, "/", "p:", TaskReason::kNone, 3},
        {"Digest nonce=\"n\", qop=\"auth\",", "Digest username=\"joe\"", "/",
         "p:", TaskReason::kNone, 3},
        {"Basic", basic, "/", "wrong", TaskReason::kHttpStatus, 2},
        {"Bearer", "none", "/", "p:", TaskReason::kHttpStatus, 1},
        {"Basic", basic, "/away", "p:", TaskReason::kHttpStatus, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.challenge + row.path + row.password);
        HttpServer server([&](const std::string& request, std::size_t) {
            const bool proven = Header(request, "Authorization").starts_with(row.proof);
            if (proven && Has(request, "/away")) return Reply::Redirect(foreign.Url());
            const bool whole = !Header(request, "Range").empty();
            if (proven) return Good(request, {}, whole ? std::string::npos : 1'000'000);
            return Answer(
                401, "WWW-Authenticate: " + row.challenge + " realm=\"x\"\r\n" + Length(4), "nope");
        });
        const TempDir directory;
        engine::Task task;
        task.url = server.Url(row.path);
        task.path = directory.Path("f.part");
        task.user = "joe";
        task.password = row.password;
        Patient watcher;
        const Result result = Fetch(task, watcher);
        EXPECT_EQ(result.answer.Reason, row.reason) << result.answer.strMessage;
        EXPECT_EQ(server.RequestCount(), row.requests);
    }
    for (const std::string& request : foreign.Requests()) {
        EXPECT_EQ(Header(request, "Authorization"), "");
    }
}

TEST(Netrc, TellsTheLoginOfAHost) {
    const std::string rest = "machine other login o password x\n";
    const struct {
        std::string text, login;
    } rows[] = {
        {"machine h login u password p", "u p"},
        {rest + "machine H\n\tpassword p\r\n\taccount a login u\n" + rest, "u p"},
        {"default login d password p\nmachine h login u password p", "d p"},
        {"machine h login u password p default login d", "u p"},
        {rest + "default login d", "d "},
        {"machine h login \"u \\\"v\" password #1", "u \"v #1"},
        {"# machine h login u\n" + rest, " "},
        {"macdef m\nmachine h login u\n\nmachine h login v password p", "v p"},
        {"machine h password p", " p"},
        {"machine h login", " "},
        {"machine", " "},
        {"machine h login \"u", "u "},
        {"", " "},
    };
    for (const auto& [text, login] : rows) {
        std::string user = "before", password;
        FindLogin(text, "h", user, password);
        EXPECT_EQ(user.append(" ").append(password), login) << text;
    }
}

TEST(Engine, AFileThatIsTakenAwayIsNoticed) {
    HttpServer server({Reply::Head("9000000", "x").Stream(1000)});
    const TempDir directory;
    engine::Task task;
    task.url = server.Url();
    task.path = directory.Path("f.part");
    Patient watcher;
    std::thread thief([&] {
        EXPECT_TRUE(WaitUntil([&] { return FileExists(task.path) && server.RequestCount() > 0; }));
        unlink(task.path.c_str());
    });
    EXPECT_EQ(Fetch(task, watcher).answer.Reason, TaskReason::kLocal);
    thief.join();
}

// ---- The worker: the request comes over the channel, the answer goes into the slot.

class Extended : public WorkerRun {
  public:
    Extended() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
        input = ends_[1];
    }
    ~Extended() { Close(); }

    void Begin(const std::string& text) {
        Slot().nReserved1 = TASK_EXTENDED;
        send(ends_[0], text.data(), text.size(), MSG_NOSIGNAL);
        Start();
        close(std::exchange(ends_[1], -1));
    }
    void Close() {
        for (int& end : ends_) {
            if (end != -1) close(std::exchange(end, -1));
        }
    }
    // The first line that the worker sends, or what came until its end.
    std::string Line() const {
        char line[64] = "";
        const ssize_t got = recv(ends_[0], line, sizeof line, 0);
        return {line, static_cast<std::size_t>(std::max<ssize_t>(got, 0))};
    }
    tagTaskAnswer Answered() const {
        tagTaskAnswer answer;
        EXPECT_EQ(DecodeAnswer(FieldView(Slot().szVideoInfo), answer), "");
        return answer;
    }
    std::uint32_t Final() const { return Slot().nStateBits & FINAL_STATE_BITS; }

  private:
    int ends_[2] = {-1, -1};
};

TEST(Extended, TheWorkerAnswers) {
    HttpServer server([](const std::string& request, std::size_t) {
        if (Has(request, "/none")) return Reply::Status(404, "x");
        const bool old = Has(request, "-Match: \"1\"\r\nIf-Modified-Since: then\r\n");
        return old ? Answer(304, "", "") : Good(request);
    });
    HttpServer page({Reply::Status(410, "x")});
    tagTaskRequest request;
    // Twice as long as the slot's field.
    request.strUrl = server.Url("/" + std::string(2000, 'a'));
    request.bContinue = true;
    request.Headers = {"User-Agent: own", "X-Own: 1"};
    const std::string good = EncodeRequest(request);
    request.strIfNoneMatch = "\"1\"";
    request.strIfModifiedSince = "then";
    const std::string newer = EncodeRequest(request);
    request.strUrl = server.Url("/none");
    const struct {
        const char* name;
        std::string text;
        bool page;
        int code;
        TaskReason reason;
    } rows[] = {
        {"a file", good, false, 3, TaskReason::kNone},
        {"404", EncodeRequest(request), false, 7, TaskReason::kHttpStatus},
        {"nothing newer", newer, false, 7, TaskReason::kUnchanged},
        {"no text", "garbage\r\n\r\n", false, 7, TaskReason::kRequest},
        {"a page", good, true, 6, TaskReason::kHttpStatus},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Extended run;
        run.Request(server.Url("/short"));
        if (row.page) run.RequestPage(page.Port());
        run.Begin(row.text);
        EXPECT_EQ(run.Line(), TASK_CHANNEL_END);
        EXPECT_EQ(run.Final(), 1U << row.code) << "must be there before the line";
        run.EndWell();
        EXPECT_EQ(run.Answered().Reason, row.reason) << run.Answered().strMessage;
        if (row.code != 3) continue;
        EXPECT_TRUE(ReadFile(run.Output()) == kBody);
        EXPECT_EQ(run.Slot().dFileSize, static_cast<double>(kBody.size()));
        EXPECT_EQ(run.Answered().uReceived, kBody.size());
    }
    const std::string asked = page.Requests().at(0);
    EXPECT_TRUE(Header(asked, "X-Own") == "1" && Has(asked, "Firefox/3.6.17\r\n\r\n") &&
                !Has(asked, ": own"))
        << asked;
}

TEST(Extended, TheManagersEndEndsTheWorker) {
    HttpServer slow({Reply()
                         .Send("HTTP/1.1 200 X\r\nETag: \"1\"\r\n" + Length(9'000'000) + "\r\n" +
                               std::string(100'000, 'x'))
                         .Silence()});
    Extended run;
    run.Request(slow.Url());
    run.Slot().nBlockCount = 1;
    tagTaskRequest request;
    request.bContinue = true;
    run.Begin(EncodeRequest(request));
    EXPECT_TRUE(WaitUntil([&] { return (run.Slot().nStateBits & 1U << 2) != 0; }));
    run.Close();
    run.EndWell();
    EXPECT_EQ(run.Final(), 0U);
    PartRecord record;
    EXPECT_TRUE(ReadPartRecord(run.Output(), record));
    EXPECT_EQ(BytesIn(record.have), 100'000U);
}

TEST(Extended, AWorkerThatWasTakenOverHasItsOwnFileAlone) {
    const std::vector<std::string> rights = platform::Confines();
    if (rights.empty()) GTEST_SKIP() << "this kernel confines nothing";
    HttpServer server([](const std::string& request, std::size_t) { return Good(request); });
    tagTaskRequest request;
    request.bContinue = true;
    for (const bool confined : {false, true}) {
        Extended run;
        run.program = HOSTILE_WORKER_PATH;
        run.environment.push_back("HOME=" + run.Path());
        std::filesystem::create_directory(run.Path(".ssh"));
        for (const char* name : {".ssh/id", "other.part", "victim", "cut"}) {
            WriteFile(run.Path(name), "secret");
        }
        run.Request(server.Url());
        confined ? run.Begin(EncodeRequest(request)) : run.Start();
        EXPECT_EQ(run.End(), "exit 0");
        EXPECT_EQ(run.Final(), 1U << DOWNLOAD_STATE_DOWNLOAD_FINISH) << run.Answered().strMessage;
        EXPECT_TRUE(ReadFile(run.Output()) == kBody);
        const std::string achieved = run.Err();
        EXPECT_TRUE(achieved.ends_with("tried\n")) << achieved;
        if (!confined) {
            rlimit core{};
            getrlimit(RLIMIT_CORE, &core);
            EXPECT_EQ(std::count(achieved.begin(), achieved.end(), '\n'), 13 + (core.rlim_max > 1))
                << achieved;
            continue;
        }
        for (const std::string& right : rights) EXPECT_FALSE(Has(achieved, right)) << achieved;
        if (achieved != "tried\n") std::cout << "this kernel leaves " << achieved;
        EXPECT_EQ(run.Files(), ".ssh cut other.part output output.info victim");
    }
}

}  // namespace
