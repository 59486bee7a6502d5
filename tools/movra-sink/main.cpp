// movra-sink: a local Movra API receiver for demos and end-to-end tests.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "movra_sink.h"
#include "tls_material.h"

namespace {

// Written by the signal handler and polled by main().
std::atomic<bool> stop_requested{false};

// Does no more than store the flag, since little else may be done inside a signal handler.
extern "C" void on_signal(int) { stop_requested.store(true); }

const char* const USAGE = R"(usage: movra-sink [options]
  --host HOST             address to listen on (127.0.0.1)
  --port PORT             HTTPS port, 0 picks a free one (0)
  --api-path PATH         API root path (/api/v1.0)
  --token TOKEN           bearer token to accept (else $MOVRA_SINK_TOKEN)
  --ca-out FILE           write the throwaway CA certificate (PEM) here
  --cert FILE --key FILE  serve this certificate and key instead of throwaway ones
  --log FILE              append every request as one JSON line
  --control-port PORT     plain-HTTP fault control on HOST, 0 picks a free one (off)
  --control-port-file F   write the control port number here
  --fault-status N        answer every API request with status N
  --fault-retry-after V   with --fault-status: a Retry-After header of V (seconds or an
                          HTTP date)
  --fault-delay-ms N      hold every answer back N milliseconds
  --fault-trickle-ms N    send every answer's body one byte at a time, N milliseconds apart
  --fault-refuse          close every new connection before TLS
  --fault-drop MODE       after reading a request: close (no answer), reset (RST, no
                          answer), truncate (answer cut short) or none
  --fault-handshake-delay-ms N  hold every TLS handshake back N milliseconds
  --rtt-ms N              make the link look N ms long: every chunk passed on N/2 ms
                          after it arrived, each way, a new connection's first byte N ms
                          later still (0: none)
)";

// Takes the value only if the whole text is a number: for "80x" stoi stops after 2 of 3
// characters, which is refused. Text without digits and numbers too large for an int make stoi
// throw, and end in the same error. A minus sign is accepted, so a range has to be checked by the
// caller.
int to_int(const std::string& flag, const std::string& value) {
  try {
    size_t used = 0;
    const int n = std::stoi(value, &used);
    if (used == value.size()) return n;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(flag + " needs a number, not '" + value + "'");
}

}  // namespace

// Exit status: 0 after a signal or --help, 2 with the usage text for a bad command line, 1 for
// other failures such as a port that cannot be bound.
int main(int argc, char** argv) {
  using namespace mra::sink;
  SinkOptions options;
  Faults faults;
  std::string ca_out, cert_file, key_file, control_port_file;
  // Read before the options, so that --token overrides the environment.
  if (const char* token = std::getenv("MOVRA_SINK_TOKEN")) options.token = token;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      // Moves i on to the value, so the loop does not take it for a flag; call it once per option.
      // In "--port 8443" the next round starts after 8443.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
        return argv[++i];
      };
      if (flag == "--host") options.host = value();
      else if (flag == "--port") options.port = to_int(flag, value());
      else if (flag == "--api-path") options.api_path = value();
      else if (flag == "--token") options.token = value();
      else if (flag == "--ca-out") ca_out = value();
      else if (flag == "--cert") cert_file = value();
      else if (flag == "--key") key_file = value();
      else if (flag == "--log") options.log_path = value();
      else if (flag == "--rtt-ms") options.rtt = std::chrono::milliseconds(to_int(flag, value()));
      else if (flag == "--control-port") options.control_port = to_int(flag, value());
      else if (flag == "--control-port-file") control_port_file = value();
      else if (flag == "--fault-status") faults.status = to_int(flag, value());
      else if (flag == "--fault-retry-after") faults.retry_after = value();
      else if (flag == "--fault-trickle-ms") faults.trickle = std::chrono::milliseconds(to_int(flag, value()));
      else if (flag == "--fault-delay-ms") faults.delay = std::chrono::milliseconds(to_int(flag, value()));
      else if (flag == "--fault-refuse") faults.refuse = true;
      else if (flag == "--fault-drop") faults.drop = drop_from_name(value());
      else if (flag == "--fault-handshake-delay-ms") faults.handshake_delay = std::chrono::milliseconds(to_int(flag, value()));
      else if (flag == "--help" || flag == "-h") {
        std::cout << USAGE;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + flag);
      }
    }
    // Either both or neither: one alone makes the two sides differ.
    if (cert_file.empty() != key_file.empty()) throw std::invalid_argument("--cert and --key go together");
    if (options.rtt.count() < 0) throw std::invalid_argument("--rtt-ms needs 0 or more");

    if (!cert_file.empty()) {
      options.cert_pem = read_text_file(cert_file);
      options.key_pem = read_text_file(key_file);
    } else {
      // The CA is written out only on this path, for clients that have to verify the server. The
      // two names are fixed and do not follow --host.
      const TlsMaterial tls = make_throwaway_tls({"127.0.0.1", "localhost"});
      options.cert_pem = tls.server_cert_pem;
      options.key_pem = tls.server_key_pem;
      if (!ca_out.empty()) write_text_file(ca_out, tls.ca_cert_pem);
    }

    // Installed before start(), so that a signal during startup is remembered and the loop below
    // ends at once, through stop().
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    MovraSink sink(options, faults);
    sink.start();
    // Tests whether the option was given, not its number: 0 counts as given. The file is written
    // after start(), when a free port has been chosen and the control server is already running.
    if (!control_port_file.empty() && options.control_port) {
      write_text_file(control_port_file, std::to_string(sink.control_port()) + "\n");
    }
    // The port that clients should use, which is the relay's with --rtt-ms. endl flushes, so a
    // script reading through a pipe sees the line at once.
    std::cout << "listening on " << options.host << ":" << sink.port() << std::endl;
    // The handler only sets the flag; this loop does the stopping.
    while (!stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sink.stop();
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "movra-sink: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "movra-sink: " << e.what() << "\n";
    return 1;
  }
}
