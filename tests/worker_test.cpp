// The real worker: the claim of its slot, what it asks a server for, and pages.

#include <algorithm>

#include "support/http_server.h"
#include "support/processes.h"

namespace {

using namespace test_support;
using std::chrono::milliseconds;
using Slot = tagTaskContext;

TEST(Intake, TouchesNothingWithoutATask) {
    const std::string id = UniqueName("task");
    const std::string main =
        "Assertion failed: (false), function main, file Src/Tarnwick/main, line 61.\n";
    const std::string empty =
        "Assertion failed: (0 < strlen(szTaskID)), function ParseTask, file "
        "Src/Tarnwick/tarnwick, line 1048.\n";
    const struct {
        std::string id, index;
        std::size_t count;  // of arguments; the third is the manager
        std::string errors;
        bool section = true;
    } rows[] = {
        {"", "", 0, main},
        {id, "2", 2, main},
        {"", "2", 3, empty},
        {"unknown", "2", 3, ""},
        {std::string(500, 'i'), "2", 3, ""},
        {id, "8", 3, ""},
        {id, "2", 3, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "'" << row.id << "', slot " << row.index);
        WorkerRun run(2, id);
        run.Request("http://127.0.0.1:9/");
        if (!row.section) shm_unlink(run.Section().c_str());
        run.arguments = {row.id, row.index, run.arguments[2]};
        run.arguments.resize(row.count);
        run.Start();
        EXPECT_EQ(run.End(), row.errors.empty() ? "exit 0" : "signal 6");
        EXPECT_EQ(run.Err(), row.errors);
        EXPECT_TRUE(run.ChangedBy([](Slot&) {}));
        EXPECT_EQ(SemaphoreValue(id), 1);
        EXPECT_EQ(shm_unlink(run.Section().c_str()) == 0, row.section);
    }
}

// The task may be in any slot, and its id a prefix; what is served is the worker's own slot.
TEST(Intake, ServesItsOwnSlotAndChangesWhatIsItsToChange) {
    using std::chrono::steady_clock;
    std::vector<steady_clock::time_point> arrived;
    HttpServer server([&arrived](const std::string&, std::size_t number) {
        arrived.push_back(steady_clock::now());
        return number == 0 ? Reply::Status(404, "gone") : Reply::Ok("body");
    });
    WorkerRun run(7);
    auto* behindId = reinterpret_cast<char*>(&run.Slot()) + sizeof run.Slot().szTaskID;
    std::memset(behindId, 'r', TASK_SLOT_SIZE - sizeof run.Slot().szTaskID);
    run.Request(server.Url());
    run.Slot().nTryInterval = 600;
    run.Slot().bUseProxy = run.Slot().nStateBits = 0;
    SetField(run.Slot(6).szTaskID, "elsewhere");
    run.arguments[0] = "else";
    run.EndWell();
    EXPECT_TRUE(run.ChangedBy([&](Slot& slot) {
        slot.nPid = run.Pid();
        slot.bStateChanged = 1;
        slot.nStateBits = 1U << DOWNLOAD_STATE_FILE_SIZE | 1U << DOWNLOAD_STATE_DOWNLOAD_FINISH;
        slot.dFileSize = 4;
    }));
    ASSERT_EQ(arrived.size(), 3u);
    // A pause is 3 seconds at most. Clocks of two processes agree to some milliseconds only.
    EXPECT_GE(arrived[1] - arrived[0], milliseconds(2980));
}

// A stop that the manager stores just before the claim must survive it.
TEST(Intake, ReadsTheSlotAgainUnderTheLock) {
    HttpServer server({Reply::Status(404, "gone")});
    WorkerRun run;
    run.Request(server.Url());
    run.UnderLock([&](Slot& slot) {
        run.Start();
        const std::string maps = "/proc/" + std::to_string(run.Pid()) + "/maps";
        EXPECT_TRUE(WaitUntil([&] {
            const std::string files = ReadFile(maps);
            return files.find("/tarnwick") != files.npos && files.find("sem.") != files.npos;
        }));
        EXPECT_EQ(slot.nPid, -1) << "claimed without the lock";
        StoreControl(slot, TASK_CONTROL_STOP);
    });
    run.EndWell();
    EXPECT_EQ(run.Slot().nStateBits, 1U << DOWNLOAD_STATE_STOPPED);
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(Transfer, AsksAsTheSlotSaysAndHeedsNoEnvironment) {
    const std::string longest(127, 'u');
    const struct {
        bool proxy;
        std::string user, password, credentials;  // these as they are sent, in base64
    } rows[] = {
        {false, "", "", ""},
        {true, "", "ignored", ""},
        {true, "joe", "", "am9lOg=="},
        // With the colon one byte more than the 254 that are taken.
        {true, longest, longest, Repeated(42, "dXV1") + "dTp1" + Repeated(41, "dXV1") + "dXU="},
    };
    InParallel(std::size(rows), [&](std::size_t i) {
        const auto& [proxy, user, password, credentials] = rows[i];
        HttpServer server({Reply::Ok("body")});
        const std::string site = proxy ? "http://files.invalid" : server.Url("");
        WorkerRun run;
        run.Request(site + "/a%20file?x=1");
        run.environment = {"http_proxy=no.invalid", "all_proxy=no.invalid", "ALL_PROXY=no.invalid"};
        if (proxy) {
            run.UseProxy(server.Port(), user, password);
            run.environment = {"no_proxy=*"};
        }
        run.EndWell();
        std::string expected = "GET " + (proxy ? site : "") +
                               "/a%20file?x=1 HTTP/1.1\r\nHost: " + site.substr(7) + "\r\n";
        if (!user.empty()) expected += "Proxy-Authorization: Basic " + credentials + "\r\n";
        expected += "Accept: */*\r\n";
        if (proxy) expected += "Proxy-Connection: Keep-Alive\r\n";
        ASSERT_EQ(server.RequestCount(), 2u);
        for (const auto& request : server.Requests()) EXPECT_EQ(request, expected + "\r\n");
    });
}

// ---- Pages. The site is a scripted server that the worker reaches as an HTTP proxy.

const std::string kSite = "http://www.youtube.com/";
const std::string kPage = kSite + "watch?v=ID&x=1";
const std::string kInfo = "status=ok&title=A+%26+B&fmt_url_map=34%7Chttp";
const std::string kInfoText = "status=ok\r\ntitle=A & B\r\nfmt_url_map=34|http";

// Runs to the end and returns the codes and the text of the slot.
std::string Outcome(WorkerRun& run) {
    run.Start();
    if (run.End() != "exit 0") return run.End() + run.Err();
    std::string outcome;
    for (int code = 0; code < 32; ++code) {
        if ((run.Slot().nStateBits >> code & 1U) != 0) outcome += std::to_string(code) + " ";
    }
    return outcome + FieldText(run.Slot().szVideoInfo);
}

TEST(Page, AsksLikeABrowser) {
    HttpServer server({Reply::Ok(kInfo)});
    WorkerRun run;
    run.RequestPage(server.Port(), kPage);
    run.UseProxy(server.Port(), "user", "pass:word");
    std::fill_n(run.Slot().szVideoInfo, 200, 'x');
    EXPECT_EQ("0 1 " + kInfoText, Outcome(run));
    ASSERT_EQ(1U, server.RequestCount());
    const std::string request = server.Requests()[0];
    EXPECT_EQ(
        "GET http://www.youtube.com/get_video_info?video_id=ID HTTP/1.1\r\n"
        "Host: www.youtube.com\r\n"
        "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n"
        "Accept: */*\r\n"
        "Proxy-Connection: Keep-Alive\r\n"
        "User-Agent: Mozilla/5.0 (Macintosh; U; Intel Mac OS X 10.6; en-US; rv:1.9.2.17) "
        "Gecko/20110420 Firefox/3.6.17\r\n\r\n",
        request.substr(0, request.find("\r\n\r\n") + 4));
}

TEST(Page, EndsWithTheRightCodeForEveryAnswer) {
    const std::string most = "fmt_url_map=" + std::string(20000 - 12, 'm');
    const std::string player = "&amp;fmt_url_map=34%7Chttp&amp;";
    const std::string picture = "http://i.ytimg.com/vi/ID/default.jpg\r\n";
    const std::string text =
        "0 1 status=ok\r\nID\r\n" + picture + picture + "fmt_url_map=34|http\r\n";
    const Reply page = Reply::Ok(player);
    const Reply fails =
        Reply::Ok("<meta property=\"og:title\" content=\"x\r\nstatus=fail\">" + player);
    const Reply info = Reply::Ok(kInfo);
    const Reply none = Reply::Ok("");
    const Reply error = Reply::Status(500, kInfo);
    const Reply torn = Reply::Head("500").Send("x").Pause(std::chrono::milliseconds(50)).Reset();
    struct Row {
        const char* name;
        std::vector<Reply> replies;
        std::string outcome;
        std::size_t requests;
        std::string address = kPage;
        int nCmd = 0, nTryCount = 3;
    };
    const Row rows[] = {
        {"other site", {page}, "0 6 ", 0, "http://www.youtube.org/watch?v=ID"},
        {"no id", {page}, "0 6 ", 0, kSite + "watch"},
        {"longest id", {info}, "0 1 " + kInfoText, 1, kSite + "?v=" + std::string(511, 'i')},
        {"too long id", {page}, "0 6 ", 0, kSite + "?v=" + std::string(512, 'i')},
        {"no map", {Reply::Ok("status=failed&title=x"), page}, "0 6 ", 1},
        {"fail, then the page", {Reply::Ok("a=b& status=fail &c=d"), page}, text, 2},
        {"empty, then the page", {none, page}, text, 2},
        {"page tells of a failure", {none, fails}, "0 6 ", 2},
        {"error, no tries", {error}, "7 ", 1, kPage, 2, 0},
        {"errors of both stages", {error, error, none, error, page}, "0 6 ", 4, kPage, 0, 7},
        {"cut off, then good", {torn, info}, "0 1 " + kInfoText, 2, kPage, 0, 2},
        {"fits", {Reply::Ok(most)}, "0 1 " + most, 1},
        {"too long", {Reply::Ok(most + "m")}, "0 16 ", 1},
        {"endless", {Reply::Head("").Stream(200'000'000, most)}, "0 16 ", 1},
        {"too long, then no page", {Reply::Ok("status=fail&" + most), error}, "0 16 ", 4},
    };
    InParallel(std::size(rows), [&](std::size_t i) {
        const Row& row = rows[i];
        HttpServer server(row.replies);
        WorkerRun run;
        run.RequestPage(server.Port(), row.address);
        run.Slot().nCmd = row.nCmd;
        run.Slot().nTryCount = row.nTryCount;
        EXPECT_EQ(row.outcome, Outcome(run)) << row.name;
        EXPECT_EQ(row.requests, server.RequestCount()) << row.name;
    });
}

}  // namespace
