// pilot-sim --addr HOST:PORT --credential CRED [--authorization HEADER] [SCRIPT]
//
// Reads one command per line from SCRIPT (standard input when absent);
// blank lines and lines starting with "#" are skipped:
//   connect                         open /ws/pilot ("Authorization: Bearer CRED",
//                                   or HEADER as given)
//   skills <json list>              skills sent with the next register
//   register <pilot json>
//   heartbeat <pilot json>
//   event <event_type> <sequence> <payload json>
//   reconcile <executions json>
//   reconcile-report <executions json>   answer to "reconcile.request"
//   ack <type|*> ok [<result json>] | rejected <text> | withheld
//   send <text>                     one raw text message
//   send-size <bytes>               one message of that many bytes
//   read [n]                        n downlink frames (default 1)
//   until-close                     every frame until the connection ends
//   close                           close with 1000
// Output: each downlink frame as it came, one per line; "close <code>
// <reason>" when the connection ends; "refused <status> <body>" for a
// refused upgrade. Exit status 2 for a script error, else 0.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/core/json.h"
#include "testing/pilotsim/pilot_sim.h"

namespace {

using talveron::core::Json;
namespace pilotsim = talveron::pilotsim;
namespace pilotproto = talveron::pilotproto;

struct Flags {
  std::string addr, credential, authorization, script;
};

int Usage() {
  std::cerr << "usage: pilot-sim --addr HOST:PORT --credential CRED [--authorization HEADER] [SCRIPT]\n";
  return 2;
}

// The rest of the line after n blank-separated words.
std::string Rest(const std::string& line, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return "";
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return "";
  }
  auto start = line.find_first_not_of(' ', pos);
  return start == std::string::npos ? "" : line.substr(start);
}

bool ParseJson(const std::string& text, Json* out, int line_no) {
  auto parsed = talveron::core::Parse(text);
  if (!parsed) {
    std::cerr << "line " << line_no << ": invalid JSON: " << parsed.error().Message() << "\n";
    return false;
  }
  *out = *parsed;
  return true;
}

void Print(const pilotsim::Downlink& d) { std::cout << pilotsim::DescribeDownlink(d) << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--addr") {
      if (!value(&flags.addr)) return Usage();
    } else if (arg == "--credential") {
      if (!value(&flags.credential)) return Usage();
    } else if (arg == "--authorization") {
      if (!value(&flags.authorization)) return Usage();
    } else if (!arg.starts_with("--") && flags.script.empty()) {
      flags.script = arg;
    } else {
      return Usage();
    }
  }
  if (flags.addr.empty()) return Usage();
  if (flags.authorization.empty()) flags.authorization = "Bearer " + flags.credential;

  std::ifstream file;
  if (!flags.script.empty()) {
    file.open(flags.script);
    if (!file) {
      std::cerr << "cannot open " << flags.script << "\n";
      return 2;
    }
  }
  std::istream& in = flags.script.empty() ? std::cin : file;

  pilotsim::PilotSim sim;
  std::vector<pilotproto::SkillReport> skills;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;
    Json json;
    if (cmd == "connect") {
      if (!sim.Connect(flags.addr, flags.authorization)) {
        std::cout << "refused " << sim.refused_status() << " " << sim.refused_body() << std::endl;
      }
    } else if (cmd == "skills") {
      if (!ParseJson(Rest(line, 1), &json, line_no)) return 2;
      skills.clear();
      for (const auto& item : json) {
        pilotproto::SkillReport s;
        if (!pilotproto::FromJson(item, s)) return 2;
        skills.push_back(s);
      }
    } else if (cmd == "register") {
      if (!ParseJson(Rest(line, 1), &json, line_no)) return 2;
      (void)sim.Register(json, skills);  // a broken connection shows on the next read
    } else if (cmd == "heartbeat") {
      if (!ParseJson(Rest(line, 1), &json, line_no)) return 2;
      (void)sim.Heartbeat(json);
    } else if (cmd == "event") {
      std::string type;
      int64_t sequence = 0;
      words >> type >> sequence;
      if (!ParseJson(Rest(line, 3), &json, line_no)) return 2;
      (void)sim.Event(type, sequence, json);
    } else if (cmd == "reconcile" || cmd == "reconcile-report") {
      if (!ParseJson(Rest(line, 1), &json, line_no)) return 2;
      if (cmd == "reconcile") {
        (void)sim.Reconcile(json);
      } else {
        sim.SetReconcileReport(json);
      }
    } else if (cmd == "ack") {
      std::string type, mode;
      words >> type >> mode;
      pilotsim::AckRule rule;
      if (mode == "ok") {
        std::string result = Rest(line, 3);
        if (!result.empty() && !ParseJson(result, &rule.result, line_no)) return 2;
      } else if (mode == "rejected") {
        rule.kind = pilotsim::AckRule::Kind::kRejected;
        rule.error = Rest(line, 3);
      } else if (mode == "withheld") {
        rule.kind = pilotsim::AckRule::Kind::kWithheld;
      } else {
        std::cerr << "line " << line_no << ": unknown ack mode " << mode << "\n";
        return 2;
      }
      sim.SetAckRule(type, rule);
    } else if (cmd == "send") {
      (void)sim.SendText(Rest(line, 1));
    } else if (cmd == "send-size") {
      size_t n = 0;
      words >> n;
      (void)sim.SendOfSize(n);
    } else if (cmd == "read") {
      int n = 1;
      words >> n;
      for (int i = 0; i < n; ++i) {
        auto d = sim.Next();
        Print(d);
        if (d.closed) break;
      }
    } else if (cmd == "until-close") {
      for (const auto& d : sim.UntilClosed()) Print(d);
    } else if (cmd == "close") {
      sim.Close();
    } else {
      std::cerr << "line " << line_no << ": unknown command " << cmd << "\n";
      return 2;
    }
  }
  return 0;
}
