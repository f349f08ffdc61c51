// Runs the loopback file server (tests/file_server) as a child process for
// one test and reads its request log.
//
//   FileServer server(served_dir);
//   std::string url = server.url("/f/hang=1048576/a.gguf");
//   std::vector<std::string> seen = server.requests();  // "GET /... range=..."
//   std::size_t asked = server.count("/a.gguf");  // requests for that path
//   unsigned most = server.peak_in_flight();  // requests held at once
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace velnor::testing {

class FileServer {
  public:
    // Serves `root` over HTTP (HTTPS with a self-signed certificate when
    // `tls`) on `host` ("127.0.0.1", or "::1" for IPv6). Its port file and
    // log sit in a folder of their own next to `root`.
    explicit FileServer(const std::filesystem::path& root, bool tls = false,
                        std::string host = "127.0.0.1")
        : dir_(root.parent_path() / ("server-" + std::to_string(next_number()))),
          tls_(tls),
          host_(std::move(host)) {
        using namespace std::chrono_literals;
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {"--root",      root.string(),
                                         "--port-file", (dir_ / "port").string(),
                                         "--log-file",  (dir_ / "requests.log").string(),
                                         "--host",      host_};
        if (tls)
            args.push_back("--tls");
        ChildOptions options;
        options.timeout = std::chrono::minutes(10);
        child_ = std::make_unique<Child>(bin_dir() / "models_file_server", args, options);
        for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "port"); ++i)
            std::this_thread::sleep_for(10ms);
        std::ifstream in(dir_ / "port");
        in >> port_;
        if (port_ == 0)
            ADD_FAILURE() << "the file server did not start";
    }

    unsigned port() const { return port_; }

    // "http://127.0.0.1:{port}{path}"; an IPv6 host in brackets.
    std::string url(const std::string& path) const {
        const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
               path;
    }

    // "GET /path range=..." per request so far.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "requests.log");
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    // How many requests so far asked for exactly `path` ("/a.gguf"), with or
    // without a range.
    std::size_t count(const std::string& path) const {
        const std::string head = "GET " + path + " ";
        std::size_t n = 0;
        for (const std::string& line : requests())
            if (line.starts_with(head))
                ++n;
        return n;
    }

    // The most requests the server has held at once so far, between reading
    // each and starting its answer (see the "delay" fault); 0 before any.
    unsigned peak_in_flight() const {
        std::ifstream in(dir_ / "peak_in_flight");
        unsigned peak = 0;
        in >> peak;
        return peak;
    }

  private:
    static int next_number() {
        static std::atomic<int> n{0};
        return n++;
    }

    std::filesystem::path dir_;
    bool tls_;
    std::string host_;
    unsigned port_ = 0;
    std::unique_ptr<Child> child_;
};

}  // namespace velnor::testing
