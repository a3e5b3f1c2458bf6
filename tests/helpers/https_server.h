// A local HTTPS server for the tests (the contact endpoint, the code host): a
// Python server with a certificate made by openssl at start, recording requests
// and answering the reply that the test scripts.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/temp_env.h"

extern char** environ;

namespace lumenfold::test_helpers {

// Owns the server process and the directory through which the two sides talk: the test writes
// reply.json there and reads back the port and the numbered request files. Once the constructor
// returns, the port is known.
class HttpsTestServer {
 public:
  HttpsTestServer() {
    std::string cert = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    // A default reply is in place before the process starts, so a test that scripts nothing still
    // has an answer to give.
    reply(200, R"({"ok":true})");

    std::string script = std::string(LUMENFOLD_SOURCE_DIR) + "/tests/helpers/https_server.py";
    std::string directory = dir_.path().string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), directory.c_str(), cert.c_str(), key.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("could not start the test server");

    auto port_file = dir_ / "port";
    // Polls for the port file for up to 200 * 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(port_file)) throw std::runtime_error("the test server did not start");
    port_ = std::stoi(read_text(port_file));
  }

  ~HttpsTestServer() {
    // A pid of -1 passed to kill would signal every process the user may signal, hence the guard.
    // waitpid reaps the child, and since members are destroyed after this body, the server has
    // ended before dir_ goes.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would stop and wait for the same process a second time.
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate is self-signed, so it also serves as the authority a client has to trust.
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }
  int port() const { return port_; }

  // The answer to every following request.
  void reply(int status, const std::string& body, const nlohmann::json& extra = nlohmann::json::object()) {
    // status and body override keys of the same name in extra. The file is rewritten whole, so
    // extras from an earlier call do not linger.
    nlohmann::json script = extra;
    script["status"] = status;
    script["body"] = body;
    write_text(dir_ / "reply.json", script.dump());
  }

  int request_count() const {
    // Counts up from request-1 and stops at the first number without a .json file, so it relies on
    // numbering without gaps.
    int count = 0;
    while (std::filesystem::exists(dir_ / ("request-" + std::to_string(count + 1) + ".json"))) ++count;
    return count;
  }
  // The raw body, the method/path/headers record and the decoded image of the
  // latest request.
  std::string last_body() const { return read_text(last("body")); }
  nlohmann::json last_meta() const { return nlohmann::json::parse(read_text(last("json"))); }
  // Empty when the latest request has no image file, or when there was no request yet, as the name
  // then becomes request-0.image.
  std::optional<std::string> last_image() const {
    auto path = last("image");
    if (!std::filesystem::exists(path)) return std::nullopt;
    return read_text(path);
  }
  std::optional<std::string> last_header(const std::string& name) const {
    // The record is held in a local because the loop refers into it. Names are compared exactly,
    // case included, and the first match wins.
    auto meta = last_meta();
    for (const auto& pair : meta["headers"])
      if (pair[0] == name) return pair[1].get<std::string>();
    return std::nullopt;
  }

 private:
  std::filesystem::path last(const std::string& extension) const {
    return dir_ / ("request-" + std::to_string(request_count()) + "." + extension);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A local port with nothing listening on it.
inline int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the kernel to pick a free one; getsockname then reads
  // the choice. As listen is not called and the socket is closed, connections are refused until
  // something else takes the port.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace lumenfold::test_helpers
