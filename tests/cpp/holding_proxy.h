// SPDX-License-Identifier: Apache-2.0
// A TCP proxy on loopback in front of a server, for the tests of a reply
// that never comes while the server is healthy. It passes everything both
// ways, except that while it holds, a reply (what the server sends between
// two messages of the client) stops passing once more than `hold_after` of
// its bytes went through: the server's side of that connection is left
// unread, as a proxy that keeps large replies back would leave it, until
// the hold ends. Either side closing closes the other.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/loopback_socket.h"

namespace tovrin::testing_util {

class HoldingProxy {
 public:
  // Proxies to `host`:`port` (a name or a numeric address); port() is 0
  // when the proxy could not listen.
  HoldingProxy(const std::string& host, const std::string& port,
               std::size_t hold_after)
      : host_(host), service_(port), hold_after_(hold_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int bound = bind_loopback(listener_);
    if (bound == 0 || ::listen(listener_, 64) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = bound;
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingProxy() {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (Pair& p : pairs_) p.close();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  int port() const { return port_; }
  // From now on long replies are held, or (false) everything passes again,
  // the replies held so far included.
  void hold(bool on) {
    holding_ = on;
    poke();
  }
  // How many replies were held since the proxy started.
  int held() const { return held_; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::size_t reply = 0;  // bytes passed of the server's current reply
    bool held = false;
    void close() {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
      client = server = -1;
    }
  };

  void poke() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }

  int connect_upstream() const {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), service_.c_str(), &hints, &found) != 0) {
      return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    return fd;
  }

  // Moves what `from` has to `to`; false when either side is done.
  static bool pass(int from, int to, std::size_t* passed) {
    char buf[64 * 1024];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t k = ::send(to, buf + sent, static_cast<std::size_t>(n - sent),
                               MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += k;
    }
    *passed = static_cast<std::size_t>(n);
    return true;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<Pair*> of;  // the pair of each descriptor from fds[2] on
      for (Pair& p : pairs_) {
        if (!holding_) p.held = false;
        fds.push_back({p.client, POLLIN, 0});
        of.push_back(&p);
        if (!p.held) {
          fds.push_back({p.server, POLLIN, 0});
          of.push_back(&p);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char drain[64];
        (void)!::read(wake_[0], drain, sizeof drain);
      }
      if (fds[1].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? connect_upstream() : -1;
        if (server >= 0) {
          pairs_.push_back(Pair{client, server});
        } else if (client >= 0) {
          ::close(client);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        Pair& p = *of[i - 2];
        if (fds[i].revents == 0 || p.client < 0) continue;
        std::size_t passed = 0;
        if (fds[i].fd == p.client) {
          if (!pass(p.client, p.server, &passed)) p.close();
          p.reply = 0;  // a new message: the next reply begins
        } else if (!pass(p.server, p.client, &passed)) {
          p.close();
        } else if ((p.reply += passed) > hold_after_ && holding_) {
          p.held = true;
          ++held_;
        }
      }
      pairs_.remove_if([](const Pair& p) { return p.client < 0; });
    }
  }

  const std::string host_;
  const std::string service_;
  const std::size_t hold_after_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> holding_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::list<Pair> pairs_;  // the proxy thread's
  std::thread thread_;
};

}  // namespace tovrin::testing_util
