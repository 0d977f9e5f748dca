// The diagram page of real runs in a real browser: corvel writes the
// mermaidhtml page of a WMA -> WAV conversion and of a complex graph with
// asplit/amix; headless Chromium opens each page with the diagram and zoom
// libraries served from a local copy (the page's library addresses are
// rewritten to it, as the test machine has no internet), and the rendered
// document must hold an SVG with a node for every filter, stream, decoder and
// encoder of the diagram and no diagram error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace {

// The test runs corvel once per case, checks the text of the page it wrote, then loads a rewritten
// copy over HTTP and inspects the document the browser dumps. diagram_nodes collects the node ids
// from the page, and the same ids are looked up in the dump, so the expectation follows the page
// and not a fixed list. FileServer answers on its own thread, one connection after another, while
// the test thread waits for the browser. It must therefore be listening before the browser starts
// and live until it ends.
const std::string browser_dir = GRAPH_BROWSER_DIR;  // third_party/browser

// Takes the first candidate this process may execute. An empty result means none was found, and
// the test is then skipped.
std::string find_chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/local/bin/chromium"})
        if (access(p, X_OK) == 0)
            return p;
    return {};
}

// Serves files below two roots on 127.0.0.1: "/lib/..." from the library
// copies, everything else from the page folder. One request per connection.
class FileServer {
  public:
    // A failed step returns early and leaves port_ at 0, which the test asserts against. The
    // thread is then never started, so the destructor checks joinable() first.
    FileServer(std::string pages, std::string libs) : pages_(std::move(pages)), libs_(std::move(libs)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide. getsockname
        // below writes the chosen port back into the address.
        a.sin_port = 0;
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // The socket is already listening here, so a connection made before the thread first polls
        // waits in the backlog.
        thread_ = std::thread([this] { loop(); });
    }
    ~FileServer() {
        // The loop sees the flag at its next turn. The thread is joined before the descriptor is
        // closed, so it never polls a closed one.
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

  private:
    void loop() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The wait is cut into 100 ms slices so that stop_ is read again even when no client
            // connects.
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                serve(c);
                close(c);
            }
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        // The request head may arrive in several reads, so they are gathered until the blank line
        // that ends it. A client that is silent for 2 s or hangs up gets no reply.
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                return;
            const ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0)
                return;
            req.append(buf, static_cast<size_t>(n));
        }
        // For "GET /spz.mjs HTTP/1.1" the second space is at 12, so substr(4, 8) yields
        // "/spz.mjs".
        std::string path = req.substr(4, req.find(' ', 4) - 4);  // "GET <path> HTTP/1.1"
        path = path.substr(0, path.find('?'));
        // A path holding ".." leaves this empty and gets the 404 below. "/lib/a.js" loses its
        // first four characters and becomes libs_ + "/a.js".
        std::string file;
        if (path.find("..") == std::string::npos)
            file = path.rfind("/lib/", 0) == 0 ? libs_ + path.substr(4) : pages_ + path;
        std::string body, head;
        if (!file.empty() && th::file_exists(file)) {
            body = th::read_file(file);
            // Browsers refuse module scripts that are not sent with a JavaScript type, so .mjs
            // files must be recognised as well as .js.
            const bool js =
                file.size() > 3 && (file.substr(file.size() - 3) == ".js" || file.find(".mjs") != std::string::npos);
            const char* type = js                                        ? "text/javascript"
                               : file.find(".html") != std::string::npos ? "text/html"
                                                                         : "text/plain";
            head = std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + type + "; charset=utf-8\r\n";
        } else {
            head = "HTTP/1.0 404 Not Found\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::string out = head + body;
        size_t off = 0;
        // write may accept only part of a large library file, so the rest is sent from the offset
        // reached.
        while (off < out.size()) {
            const ssize_t n = write(c, out.data() + off, out.size() - off);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    }

    std::string pages_, libs_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on one thread while loop() reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The node ids of the diagram text: every shape line ("  id(\"", "id([\"",
// "id@{ shape").
std::set<std::string> diagram_nodes(const std::string& page) {
    std::set<std::string> ids;
    // The id must be indented and directly followed by the shape, so "  in_0_0@{ shape" gives
    // "in_0_0", while a link line such as "  in_0_0 audio-..." has a space there and is passed
    // over.
    static const std::regex shape(R"(^\s+([A-Za-z0-9_]+)(\(\[?"|@\{ shape))");
    size_t pos = 0;
    while (pos < page.size()) {
        const size_t end = page.find('\n', pos);
        const std::string line = page.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::smatch m;
        if (std::regex_search(line, m, shape) && m[1] != "gradient_def")
            ids.insert(m[1]);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return ids;
}

// The name also goes into the page, sound file and profile folder names, so no two cases may share
// one.
struct PageCase {
    const char* name;
    std::vector<std::string> args;     // between the input and the output
    std::vector<std::string> filters;  // filter kinds the diagram must show
};

TEST(GraphBrowser, MermaidPageRendersEveryNode) {
    const std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "no Chromium installed (scripts/install-deps installs Debian's chromium)";
    if (!th::file_exists(browser_dir + "/mermaid/dist/mermaid.esm.min.mjs") ||
        !th::file_exists(browser_dir + "/svg-pan-zoom/dist/svg-pan-zoom.js"))
        GTEST_SKIP() << "no local copy of the diagram libraries in " << browser_dir
                     << " (scripts/install-deps fetches them)";

    const std::string input = th::make_media("graph_browser_in.wma", {"asf", "--duration", "2"});
    ASSERT_FALSE(input.empty());
    const std::string dir = th::scratch_dir("graph_browser");
    // The page imports the zoom library as a module with a default export. This wrapper loads the
    // plain script first, then exports the object it put on window.
    th::write_file(dir + "/spz.mjs",
                   "import \"/lib/svg-pan-zoom/dist/svg-pan-zoom.js\";\nexport default window.svgPanZoom;\n");
    FileServer server(dir, browser_dir);
    ASSERT_GT(server.port(), 0);

    const PageCase cases[] = {
        {"simple", {}, {"anull", "aresample"}},
        {"complex",
         {"-filter_complex", "[0:a]asplit[a][b];[a][b]amix=inputs=2[mix]", "-map", "[mix]"},
         {"asplit", "amix", "aresample"}},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = dir + "/" + c.name + ".html";
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-i", input};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* a : {"-print_graphs_format", "mermaidhtml", "-print_graphs_file"}) args.emplace_back(a);
        args.push_back(page);
        args.push_back(dir + "/" + c.name + ".wav");
        const th::Result run = th::run(th::bin("corvel"), args);
        ASSERT_EQ(run.status, 0) << run.err;

        std::string html = th::read_file(page);
        const std::string mermaid_url = "https://cdn.jsdelivr.net/npm/mermaid@11/dist/mermaid.esm.min.mjs";
        const std::string zoom_url = "https://cdn.jsdelivr.net/npm/svg-pan-zoom@3.6.2/+esm";
        // Both addresses must be present before the replacements: replace() throws when it is
        // given npos as the position.
        ASSERT_NE(html.find(mermaid_url), std::string::npos);
        ASSERT_NE(html.find(zoom_url), std::string::npos);
        html.replace(html.find(mermaid_url), mermaid_url.size(), "/lib/mermaid/dist/mermaid.esm.min.mjs");
        html.replace(html.find(zoom_url), zoom_url.size(), "/spz.mjs");
        th::write_file(dir + "/local_" + c.name + ".html", html);

        const std::set<std::string> nodes = diagram_nodes(html);
        // These four ids are demanded by name because the later loop over the nodes would pass
        // unnoticed on an empty set.
        for (const char* id : {"in_0_0", "out__0_0", "r_in_0_0", "r_out__0_0"}) EXPECT_TRUE(nodes.count(id)) << id;
        for (const std::string& kind : c.filters)
            EXPECT_NE(html.find("<span class=\"filter_name\">" + kind + "</span>"), std::string::npos) << kind;

        // --dump-dom prints the document after its scripts have run, and the virtual time budget
        // lets the page's timers advance by up to 20 s before that. Each case has its own profile
        // folder.
        std::vector<std::string> cargs = {
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + th::scratch_dir(std::string("graph_browser_profile_") + c.name),
            "--virtual-time-budget=20000",
            "--dump-dom",
            "http://127.0.0.1:" + std::to_string(server.port()) + "/local_" + c.name + ".html"};
        if (geteuid() == 0)
            cargs.insert(cargs.begin(), "--no-sandbox");  // Chromium will not start as root without it
        th::Options opt;
        opt.timeout_ms = 90000;
        const th::Result browser = th::run(chromium, cargs, opt);
        ASSERT_EQ(browser.status, 0) << browser.err;
        const std::string& dom = browser.out;
        ASSERT_NE(dom.find("<svg id=\"mermaid-"), std::string::npos) << "no diagram rendered:\n" << dom.substr(0, 4000);
        // The diagram library can draw its error message as an SVG too, so finding an SVG does not
        // prove that the diagram was parsed.
        EXPECT_EQ(dom.find("Syntax error"), std::string::npos);
        EXPECT_EQ(dom.find("aria-roledescription=\"error\""), std::string::npos);
        EXPECT_NE(dom.find("aria-roledescription=\"flowchart-v2\""), std::string::npos);
        // The library builds element ids around the node id. The dashes on both sides keep
        // "in_0_0" from being satisfied by "r_in_0_0".
        for (const std::string& id : nodes)
            EXPECT_NE(dom.find("-flowchart-" + id + "-"), std::string::npos) << "node " << id << " not drawn";
        EXPECT_NE(dom.find("flowchart-link"), std::string::npos);
    }
}

}  // namespace
