// Page resolution by the real worker. The site is a scripted server that the worker reaches as an
// HTTP proxy.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/fieldtext.h"
#include "support/http_server.h"
#include "support/processes.h"

namespace {

using namespace test_support;

const std::string kSite = "http://www.youtube.com/";
const std::string kPage = kSite + "watch?v=ID&x=1";
const std::string kInfo = "status=ok&title=A+%26+B&fmt_url_map=34%7Chttp";
const std::string kInfoText = "status=ok\r\ntitle=A & B\r\nfmt_url_map=34|http";

// Runs to the end and returns the codes and the text of the slot.
std::string Outcome(WorkerRun& run) {
    if (run.Run() != "exit 0") return run.End() + run.Err();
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

TEST(Page, OnlyEndsWhenTheSlotIsAnothersByThen) {
    WorkerRun run;
    HttpServer server([&](const std::string&, std::size_t) {
        run.UnderLock([](tagTaskContext& slot) {
            SetField(slot.szTaskID, "another");
            slot.nStateBits = 0;
        });
        return Reply::Ok("fmt_url_map=x");
    });
    run.RequestPage(server.Port());
    EXPECT_EQ("", Outcome(run));
}

}  // namespace
