// Page resolution by the real worker. The site is a scripted server that the worker reaches as an
// HTTP proxy.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fieldtext.h"
#include "support/helpers.h"
#include "support/http_server.h"
#include "support/worker_run.h"

using test_support::HttpServer;
using test_support::Reply;
using test_support::WaitUntil;
using test_support::WorkerRun;

namespace {

const std::string kSite = "http://www.youtube.com/";
const std::string kInfo = "status=ok&title=A+%26+B&fmt_list=34%2F640x360&fmt_url_map=34%7Chttp";
const std::string kInfoText =
    "status=ok\r\ntitle=A & B\r\nfmt_list=34/640x360\r\nfmt_url_map=34|http";

// One run against the server; the request is that of a browser going through a proxy.
class PageRun : public WorkerRun {
  public:
    explicit PageRun(const HttpServer& server, const std::string& page = kSite + "watch?v=ID&x=1",
                     int nCmd = 0) {
        tagTaskContext& slot = Slot();
        SetField(slot.szOrgUrl, page);
        slot.nCmd = nCmd;
        slot.nTaskKind = 0;
        slot.nTryInterval = 0;
        SetField(slot.szProxyHost, "127.0.0.1");
        slot.nProxyPort = server.Port();
        slot.bUseProxy = 1;
    }
    // Runs to the end and returns the codes and the text of the slot.
    std::string Outcome() {
        if (Run() != "exit 0") return End() + Errors();
        std::string outcome;
        for (int code = 0; code < 32; ++code) {
            if ((Slot().nStateBits >> code & 1U) != 0) outcome += std::to_string(code) + " ";
        }
        return outcome + FieldText(Slot().szVideoInfo);
    }
};

// A page with the player's parameters for `text`, percent-encoded where the site does.
std::string PageWith(const std::string& title, const std::string& parameters) {
    return "<html><meta property=\"og:title\" content=\"" + title + "\">" + parameters + "</html>";
}

TEST(Page, AsksLikeABrowser) {
    HttpServer server({Reply::Ok(kInfo)});
    PageRun run(server);
    SetField(run.Slot().szProxyUser, "user");
    SetField(run.Slot().szProxyPassword, "pass:word");
    EXPECT_EQ("0 1 " + kInfoText, run.Outcome());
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
    const std::string parameters =
        "&amp;fmt_url_map=34%7Chttp&amp;fmt_list=34%2F640x360&amp;length_seconds=7";
    const std::string pageText =
        "status=ok\r\ntitle=T & U\r\nhttp://i.ytimg.com/vi/ID/default.jpg"
        "\r\nfmt_url_map=34|http\r\nfmt_list=34/640x360\r\n";
    const Reply page = Reply::Ok(PageWith("T &amp; U", parameters));
    struct Row {
        const char* name;
        std::string address;
        int nCmd, nTryCount;
        std::vector<Reply> replies;
        std::string outcome;
        std::size_t requests;
    };
    const std::string address = kSite + "watch?v=ID&x=1";
    const Row rows[] = {
        {"other site", "http://www.youtube.org/watch?v=ID", 0, 3, {page}, "0 6 ", 0},
        {"https", "https://www.youtube.com/watch?v=ID", 1, 3, {page}, "7 ", 0},
        {"no id", kSite + "watch", 0, 3, {page}, "0 6 ", 0},
        {"empty id", kSite + "watch?v=&x=ID", 0, 3, {page}, "0 6 ", 0},
        {"longest id",
         kSite + "?v=" + std::string(511, 'i'),
         0,
         1,
         {Reply::Ok(kInfo)},
         "0 1 " + kInfoText,
         1},
        {"too long id", kSite + "?v=" + std::string(512, 'i'), 0, 1, {page}, "0 6 ", 0},
        {"other command", address, 2, 3, {Reply::Ok(kInfo)}, "1 " + kInfoText, 1},
        {"download without address", address, 1, 3, {Reply::Ok(kInfo)}, "1 " + kInfoText, 1},
        {"no map", address, 0, 3, {Reply::Ok("status=ok&title=x")}, "0 6 ", 1},
        {"no status", address, 0, 3, {Reply::Ok("fmt_url_map=x")}, "0 1 fmt_url_map=x", 1},
        {"other status",
         address,
         0,
         3,
         {Reply::Ok("status=failed&fmt_url_map=x")},
         "0 1 status=failed\r\nfmt_url_map=x",
         1},
        {"fail, then the page",
         address,
         0,
         3,
         {Reply::Ok("a=b& status=fail &c=d"), page},
         "0 1 " + pageText,
         2},
        {"empty, then the page", address, 0, 3, {Reply::Ok(""), page}, "0 1 " + pageText, 2},
        {"page tells of a failure",
         address,
         0,
         3,
         {Reply::Ok(""), Reply::Ok(PageWith("x\r\nstatus=fail", parameters))},
         "0 6 ",
         2},
        {"empty page", address, 0, 3, {Reply::Ok("")}, "0 6 ", 2},
        {"not found", address, 0, 3, {Reply::Status(404, kInfo)}, "0 6 ", 3},
        {"not found, one try", address, 2, 0, {Reply::Status(404, kInfo)}, "7 ", 1},
        {"redirect", address, 0, 2, {Reply::Redirect("http://127.0.0.1/")}, "0 6 ", 2},
        {"errors of both stages",
         address,
         0,
         3,
         {Reply::Status(500, ""), Reply::Status(500, ""), Reply::Ok(""), Reply::Status(500, ""),
          page},
         "0 6 ",
         4},
        {"cut off, then good",
         address,
         0,
         2,
         {Reply::Head("500").Send("x").Pause(std::chrono::milliseconds(50)).Reset(),
          Reply::Ok(kInfo)},
         "0 1 " + kInfoText,
         2},
        {"fits", address, 0, 3, {Reply::Ok(exact)}, "0 1 " + exact, 1},
        {"too long", address, 0, 3, {Reply::Ok(exact + "m")}, "0 16 ", 1},
        {"too long, then no page",
         address,
         0,
         1,
         {Reply::Ok("status=fail&" + exact), Reply::Status(404, "")},
         "0 16 ",
         2},
    };
    test_support::InParallel(std::size(rows), [&](std::size_t i) {
        const Row& row = rows[i];
        HttpServer server(row.replies);
        PageRun run(server, row.address, row.nCmd);
        run.Slot().nTryCount = row.nTryCount;
        EXPECT_EQ(row.outcome, run.Outcome()) << row.name;
        EXPECT_EQ(row.requests, server.RequestCount()) << row.name;
        EXPECT_EQ(1, run.Slot().bStateChanged) << row.name;
    });
}

TEST(Page, HonoursAStopWhileTheServerIsSilent) {
    HttpServer server({Reply().Silence()});
    PageRun run(server);
    run.Start();
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() == 1; }));
    run.Stop();
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(1U << DOWNLOAD_STATE_PARSE_START | 1U << DOWNLOAD_STATE_STOPPED,
              run.Slot().nStateBits);
}

TEST(Page, BreaksAnEndlessAnswerOff) {
    // Bytes that arrive keep the tries from being used up: only the stop ends this.
    HttpServer server([](const std::string&, std::size_t) {
        return Reply::Head("").Send(std::string((64U << 20) + 1, 'x')).Stream(1000);
    });
    PageRun run(server);
    run.Start();
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() >= 2; }));
    run.Stop();
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ("exit 0", run.End());
    EXPECT_EQ(1U << DOWNLOAD_STATE_PARSE_START | 1U << DOWNLOAD_STATE_STOPPED,
              run.Slot().nStateBits);
}

TEST(Page, OnlyEndsWhenTheSlotIsAnothersByThen) {
    HttpServer server({Reply()
                           .Pause(std::chrono::milliseconds(300))
                           .Send("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nfmt_url_map=x")});
    PageRun run(server);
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
