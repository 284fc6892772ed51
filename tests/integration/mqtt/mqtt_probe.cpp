// A small driver of the MQTT client for the end-to-end tests: connects with the given settings,
// optionally subscribes and publishes, and prints what happens on standard output, one event per
// line, so that a test can check the client's behaviour against real and fake brokers with
// shorter timings than the program uses.
//
//   mqtt_probe --broker URL [--id ID] [--user U] [--password P] [--clean] [--keepalive S]
//              [--ping-timeout S] [--connect-timeout S] [--reconnect-ms MS]
//              [--sub FILTER]... [--pub TOPIC PAYLOAD [--qos N]]... [--expect N] [--wait]
//
// Output lines: "connected", "error: <text>", "subscribed", "message <topic> <payload>",
// "published", "disconnected". With --expect it waits (at most 20 s) until N messages have
// arrived before it disconnects; with --wait it keeps running until standard input closes.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/client.hpp"
#include "support/log.hpp"
#include "support/logger.hpp"

namespace {

void Say(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Every client log line goes to standard error with its prefix, so tests can look at them.
  support::appLogger.SetLogLevel(3);
  support::log::SetLogger(&support::appLogger);

  mqtt::ClientOptions o;
  std::vector<std::string> subs;
  struct Pub {
    std::string topic, payload;
    int qos;
  };
  std::vector<Pub> pubs;
  bool wait = false;
  int expect = 0;
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  int qos = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--broker")
      o.broker = next();
    else if (a == "--id")
      o.client_id = next();
    else if (a == "--user")
      o.user_name = next();
    else if (a == "--password")
      o.password = next();
    else if (a == "--clean")
      o.clean_session = true;
    else if (a == "--keepalive")
      o.keep_alive = std::chrono::seconds(std::stoi(next()));
    else if (a == "--ping-timeout")
      o.ping_timeout = std::chrono::seconds(std::stoi(next()));
    else if (a == "--connect-timeout")
      o.connect_timeout = std::chrono::seconds(std::stoi(next()));
    else if (a == "--reconnect-ms")
      o.first_reconnect_delay = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--sub")
      subs.push_back(next());
    else if (a == "--qos")
      qos = std::stoi(next());
    else if (a == "--pub") {
      std::string t = next();
      pubs.push_back({t, next(), qos});
    } else if (a == "--wait")
      wait = true;
    else if (a == "--expect")
      expect = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  mqtt::Client client(o);
  if (auto e = client.Connect().Wait()) {
    Say("error: " + e.Text());
    return 1;
  }
  Say("connected");
  if (!subs.empty()) {
    std::map<std::string, std::uint8_t> filters;
    for (const auto& s : subs) filters[s] = static_cast<std::uint8_t>(qos);
    auto e = client
                 .SubscribeMultiple(
                     filters,
                     [&](const mqtt::Message& m) {
                       Say("message " + std::string(m.topic) + " " + std::string(m.payload));
                       std::lock_guard<std::mutex> hold(mu);
                       ++received;
                       cv.notify_all();
                     })
                 .Wait();
    Say(e ? "error: " + e.Text() : "subscribed");
  }
  for (const auto& p : pubs) {
    auto e = client.Publish(p.topic, static_cast<std::uint8_t>(p.qos), false, p.payload).Wait();
    Say(e ? "error: " + e.Text() : "published");
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return received >= expect; });
  }
  if (wait) {
    // Each line on standard input publishes "<topic> <payload>" at the chosen QoS.
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto sp = line.find(' ');
      auto e = client
                   .Publish(line.substr(0, sp), static_cast<std::uint8_t>(qos), false,
                            sp == std::string::npos ? "" : line.substr(sp + 1))
                   .Wait();
      Say(e ? "error: " + e.Text() : "published");
    }
  }
  client.Disconnect(std::chrono::milliseconds(100));
  Say("disconnected");
  return 0;
}
