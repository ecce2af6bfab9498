// Starts nginx for a test: a generated config in a temporary folder (pid file,
// error log and temp paths inside it), one process listening on a free port of
// 127.0.0.1, serving the folder's "www" directory. Killed by pid on destruction.
#pragma once

#include "tests/support/support.h"

#include <string>
#include <sys/types.h>

namespace nettest {

class NginxServer {
  public:
    // `locations` is inserted into the server block (location blocks and
    // directives). Files to serve go into root() before or after the start.
    explicit NginxServer(const std::string &locations = "");
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // False when nginx is missing or did not come up (the reason is in error()).
    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    std::string root() const { return dir_ / "www"; }
    std::string url(const std::string &path) const;
    // The error log's text, for failure messages.
    std::string log() const;

  private:
    int Launch(const std::string &locations);

    testsupport::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

// A TCP port of 127.0.0.1 held while this lives, bound so that no other
// program can take it in the meantime: listening (connections are completed
// by the system and never answered) or not (connections are refused). port()
// is 0 when the socket failed.
class HeldPort {
  public:
    explicit HeldPort(bool listening);
    ~HeldPort();
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that refuses connections: bound, never listening.
class RefusingPort : public HeldPort {
  public:
    RefusingPort() : HeldPort(false) {}
};

// A port that takes connections and never answers: listening, never accepting.
class SilentPort : public HeldPort {
  public:
    SilentPort() : HeldPort(true) {}
};

} // namespace nettest
