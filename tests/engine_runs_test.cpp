// A transfer of the engine from its beginning to its end: stops, limits, partial files of earlier
// runs, logins.
#include <unistd.h>

#include "support/transfers.h"

using engine::End;
using engine::Result;
using namespace test_support;

namespace {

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
        engine::Task task = TaskFor(server.Url(), directory);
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
    HttpServer server({Reply::Head("3000000", kBody.substr(0, 1'000'000))
                           .Pause(200ms)
                           .Send(kBody.substr(1'000'000))});
    const TempDir directory;
    engine::Task task = TaskFor(server.Url(), directory);
    task.stallSeconds = 1;
    Holding watcher;
    const Result result = Fetch(task, watcher);
    EXPECT_EQ(result.end, End::kFinished) << result.answer.strMessage;
    EXPECT_EQ(result.answer.nTries, 0);
    EXPECT_GT(watcher.turns, 3);
    EXPECT_TRUE(ReadFile(task.path) == kBody);
}

TEST(Engine, ARunContinuesTheOneBefore) {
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
    // Without a validator it begins again, with what has come of it being no reason to ask less.
    HttpServer plain([](const std::string& request, std::size_t number) {
        return Good(request, {kBody, ""}, number == 0 ? 1'000'000 : std::string::npos);
    });
    task.url = plain.Url();
    task.tries = 2;
    EXPECT_EQ(run().end, End::kFinished);
    ASSERT_EQ(plain.RequestCount(), 2U);
    EXPECT_FALSE(Has(plain.Requests()[1], "If-None-Match: "));
}

// What is sent where: the task's own server leads to another one, which first breaks off.
TEST(Engine, SecretsStayAtTheirServer) {
    HttpServer other([](const std::string& request, std::size_t number) {
        return Good(request, {}, number == 0 ? 1'000'000 : std::string::npos);
    });
    HttpServer server(
        {Reply::Redirect("http://joe:secret@localhost:" + std::to_string(other.Port()) + "/file")});
    const TempDir directory;
    engine::Task task = TaskFor(server.Url(), directory);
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
        engine::Task task = TaskFor(server.Url(row.path), directory);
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

TEST(Engine, AFileThatIsTakenAwayIsNoticed) {
    HttpServer server({Reply::Head("9000000", "x").Stream(1000)});
    const TempDir directory;
    engine::Task task = TaskFor(server.Url(), directory);
    Patient watcher;
    std::thread thief([&] {
        EXPECT_TRUE(WaitUntil([&] { return FileExists(task.path) && server.RequestCount() > 0; }));
        unlink(task.path.c_str());
    });
    EXPECT_EQ(Fetch(task, watcher).answer.Reason, TaskReason::kLocal);
    thief.join();
}

}  // namespace
