// Page resolution by the real worker. The site is a scripted server that the worker reaches as an
// HTTP proxy.
#include <gtest/gtest.h>

#include "common/fieldtext.h"
#include "support/http_server.h"
#include "support/worker_run.h"

namespace {

using namespace test_support;

const std::string kSite = "http://www.youtube.com/";
const std::string kPage = kSite + "watch?v=ID&x=1";
const std::string kInfo = "status=ok&title=A+%26+B&fmt_list=34%2F640x360&fmt_url_map=34%7Chttp";
const std::string kInfoText =
    "status=ok\r\ntitle=A & B\r\nfmt_list=34/640x360\r\nfmt_url_map=34|http";

// Runs to the end and returns the codes and the text of the slot.
std::string Outcome(WorkerRun& run) {
    if (run.Run() != "exit 0") return run.End() + run.Errors();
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
    EXPECT_EQ("0 1 " + kInfoText, Outcome(run));
    ASSERT_EQ(1U, server.RequestCount());
    EXPECT_EQ(
        "GET http://www.youtube.com/get_video_info?video_id=ID HTTP/1.1\r\n"
        "Host: www.youtube.com\r\n"
        "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n"
        "Accept: */*\r\n"
        "Proxy-Connection: Keep-Alive\r\n"
        "User-Agent: Mozilla/5.0 (Macintosh; U; Intel Mac OS X 10.6; en-US; rv:1.9.2.17) "
        "Gecko/20110420 Firefox/3.6.17\r\n\r\n",
        server.Requests()[0].text.substr(0, server.Requests()[0].text.find("\r\n\r\n") + 4));
}

TEST(Page, EndsWithTheRightCodeForEveryAnswer) {
    const std::string exact = "fmt_url_map=" + std::string(20000 - 12, 'm');
    const std::string other = "0 1 status=failed\r\nfmt_url_map=x";
    // With the player's parameters, percent-encoded where the site does.
    const auto pageWith = [](const std::string& title) {
        return Reply::Ok("<html><meta property=\"og:title\" content=\"" + title +
                         "\">&amp;fmt_url_map=34%7Chttp&amp;fmt_list=34%2F640x360"
                         "&amp;length_seconds=7</html>");
    };
    const std::string pageText =
        "status=ok\r\ntitle=T & U\r\nhttp://i.ytimg.com/vi/ID/default.jpg"
        "\r\nfmt_url_map=34|http\r\nfmt_list=34/640x360\r\n";
    const Reply page = pageWith("T &amp; U");
    const Reply fails = pageWith("x\r\nstatus=fail");
    const Reply info = Reply::Ok(kInfo);
    const Reply none = Reply::Ok("");
    const Reply error = Reply::Status(500, "");
    const Reply gone = Reply::Status(404, kInfo);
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
        {"https", {page}, "7 ", 0, "https://www.youtube.com/watch?v=ID", 1},
        {"no id", {page}, "0 6 ", 0, kSite + "watch"},
        {"empty id", {page}, "0 6 ", 0, kSite + "watch?v=&x=ID"},
        {"longest id", {info}, "0 1 " + kInfoText, 1, kSite + "?v=" + std::string(511, 'i')},
        {"too long id", {page}, "0 6 ", 0, kSite + "?v=" + std::string(512, 'i')},
        {"other command", {info}, "1 " + kInfoText, 1, kPage, 2},
        {"download without address", {info}, "1 " + kInfoText, 1, kPage, 1},
        {"no map", {Reply::Ok("status=ok&title=x")}, "0 6 ", 1},
        {"no status", {Reply::Ok("fmt_url_map=x")}, "0 1 fmt_url_map=x", 1},
        {"other status", {Reply::Ok("status=failed&fmt_url_map=x")}, other, 1},
        {"fail, then the page", {Reply::Ok("a=b& status=fail &c=d"), page}, "0 1 " + pageText, 2},
        {"empty, then the page", {none, page}, "0 1 " + pageText, 2},
        {"page tells of a failure", {none, fails}, "0 6 ", 2},
        {"empty page", {none}, "0 6 ", 2},
        {"not found", {gone}, "0 6 ", 3},
        {"not found, one try", {gone}, "7 ", 1, kPage, 2, 0},
        {"errors of both stages", {error, error, none, error, page}, "0 6 ", 4},
        {"cut off, then good", {torn, info}, "0 1 " + kInfoText, 2, kPage, 0, 2},
        {"fits", {Reply::Ok(exact)}, "0 1 " + exact, 1},
        {"too long", {Reply::Ok(exact + "m")}, "0 16 ", 1},
        {"too long, then no page", {Reply::Ok("status=fail&" + exact), gone}, "0 16 ", 4},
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
        EXPECT_EQ(1, run.Slot().bStateChanged) << row.name;
    });
}

TEST(Page, OnlyEndsWhenTheSlotIsAnothersByThen) {
    HttpServer server({Reply()
                           .Pause(std::chrono::milliseconds(300))
                           .Send("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nfmt_url_map=x")});
    WorkerRun run;
    run.RequestPage(server.Port());
    run.Start();
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() == 1; }));
    run.UnderLock([](tagTaskContext& slot) {
        SetField(slot.szTaskID, "another");
        slot.nStateBits = 0;
    });
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ("exit 0", run.End()) << run.Errors();
    EXPECT_EQ(0U, run.Slot().nStateBits);
    EXPECT_EQ("", FieldText(run.Slot().szVideoInfo));
}

}  // namespace
