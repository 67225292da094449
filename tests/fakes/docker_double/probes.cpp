// Probes and pulls: manifest inspect (delays, barriers, order after another
// probe) and pull (scripted steps, signals).
#include "commands.hpp"

#include <csignal>
#include <dirent.h>
#include <exception>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fake_docker {

// An unknown name throws before a signal can be sent; run() turns the exception into a message on
// stderr and exit code 1.
int signal_of(const Json& name) {
  const std::string text = py_str(name);
  const int sig = signal_number(text);
  if (sig == 0) throw std::runtime_error("module 'signal' has no attribute 'SIG" + text + "'");
  return sig;
}

// The file is tested before the clock, so one that is already there succeeds even with a timeout
// of 0.
bool wait_for_file(const std::string& path, double timeout) {
  const double deadline = now() + timeout;
  while (!exists(path)) {
    if (now() >= deadline) return false;
    sleep_for(0.02);
  }
  return true;
}

void leave_child(const Json& rule) {
  // A child of the fake's own, in its process group, with the same command
  // line: it waits like the rule (or wait_timeout s) and ends by itself.
  if (::fork() == 0) {
    ::close(1);
    ::close(2);
    // With fds 1 and 2 closed, the child does not hold the caller's output pipes open, so a reader
    // can see end of file while the child still lives.
    const Json* file = get(rule, "wait_for_file");
    // An exception leaving this block would let the child run on as a second copy of the command,
    // so it is swallowed. Without a usable file name, the path stands for a file not expected to
    // appear, and the child waits out wait_timeout.
    try {
      wait_for_file(truthy(file) && file->is_string() ? file->get<std::string>() : "/nonexistent",
                    to_float(get(rule, "wait_timeout"), 30));
    } catch (...) {
    }
    ::_exit(0);
  }
}

namespace {

// The part before the first slash is a host only if it has a dot or colon or is "localhost". So
// "localhost/app" gives "localhost", "team/app" gives "docker.io", and so does "app:1.2", which
// has no slash.
std::string registry_host(const std::string& image) {
  const size_t slash = image.find('/');
  if (slash != std::string::npos) {
    const std::string first = image.substr(0, slash);
    if (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost") {
      return first;
    }
  }
  return "docker.io";
}

// Counts the marker files by prefix, which leaves out "broken" in the same directory. A directory
// that cannot be opened counts as 0.
size_t count_arrivals(const std::string& room) {
  size_t n = 0;
  if (DIR* d = ::opendir(room.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (starts_with(e->d_name, "arrived-")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until `parties` calls have arrived, at most `timeout` s; false when
// this call gave up or another one did. Events go to barrier.log.
bool meet_at_barrier(const std::string& state_dir, const std::string& img, const Json& barrier) {
  const long long parties = to_int(get(barrier, "parties"), 1);
  const double timeout = to_float(get(barrier, "timeout"), 60);
  const Json* name_v = get(barrier, "name");
  const std::string name = name_v == nullptr ? "default" : py_str(*name_v);
  // The name becomes a path component, so slashes and dots must be kept out of it.
  if (!is_alnum(name)) throw Exit{kUnsupported, "", "fake docker: barrier name must be letters and digits\n"};
  const std::string room = state_dir + "/barrier/" + name;
  make_dirs(room);
  const std::string log_path = state_dir + "/barrier.log";
  const auto note = [&](const char* event, size_t arrived) {
    const Json rec = {{"event", event}, {"barrier", name}, {"image", img},
                      {"pid", ::getpid()}, {"arrived", arrived}, {"time", now()}};
    append_once(log_path, dumps(rec) + "\n");
  };
  // The marker is named after the pid, one per process, and has to exist before the first count so
  // that this call counts itself.
  touch(room + "/arrived-" + std::to_string(::getpid()));
  note("arrived", count_arrivals(room));
  const double deadline = now() + timeout;
  for (;;) {
    const size_t count = count_arrivals(room);
    if (static_cast<long long>(count) >= parties) {
      note("passed", count);
      return true;
    }
    if (exists(room + "/broken")) {
      note("gave_up", count);
      return false;
    }
    if (now() >= deadline) {
      // The marker releases the other waiting calls at their next poll, about 0.05 s later,
      // instead of leaving them to their own deadlines.
      touch(room + "/broken");
      note("gave_up", count);
      return false;
    }
    sleep_for(0.05);
  }
}

// Waits until the call `manifest inspect IMG` was logged and its process is
// gone (reaped by its caller), at most `timeout` s.
bool wait_until_probe_ended(const std::string& state_dir, const std::string& img, double timeout) {
  // Works in two stages within one deadline: find the pid in calls.log, then watch that process.
  // The log is read afresh at each poll until a pid is found, since the other probe may not have
  // started yet.
  const double deadline = now() + timeout;
  const Json want = Json::array({"manifest", "inspect", img});
  long long pid = -1;
  while (now() < deadline) {
    if (pid < 0) {
      std::string text;
      if (read_whole(state_dir + "/calls.log", text)) {
        size_t i = 0;
        while (i < text.size()) {
          size_t j = text.find('\n', i);
          if (j == std::string::npos) j = text.size();
          try {
            // A line that does not parse is skipped and does not stop the search.
            const Json rec = Json::parse(text.substr(i, j - i));
            const Json* argv = get(rec, "argv");
            // The scan goes on after a match, so with several calls for the same image the last
            // one logged is watched.
            if (argv != nullptr && *argv == want) pid = to_int(get(rec, "pid"));
          } catch (const std::exception&) {
          }
          i = j + 1;
        }
      }
    }
    // An ended process keeps its /proc entry until its parent has reaped it, so a missing entry
    // shows that the caller has collected the exit status.
    if (pid >= 0 && !exists("/proc/" + std::to_string(pid))) return true;
    sleep_for(0.02);
  }
  return false;
}

}  // namespace

// Answers by throwing Exit, which run() prints and turns into the exit code. The scenario entry is
// looked up from specific to general: exact image, registry host, default, then a "no such
// manifest" failure.
void cmd_manifest(Store& store, const Args& argv) {
  if (argv.size() != 3 || argv[1] != "inspect") die_unsupported(argv);
  const std::string& img = argv[2];
  const Json& sc = obj_or_empty(get(store.scenario(), "manifest"));
  const Json* spec = get(obj_or_empty(get(sc, "images")), img.c_str());
  // A null entry counts as absent, so the search goes on to the host.
  if (spec != nullptr && spec->is_null()) spec = nullptr;
  if (spec == nullptr) {
    spec = get(obj_or_empty(get(sc, "hosts")), registry_host(img).c_str());
    if (spec != nullptr && spec->is_null()) spec = nullptr;
  }
  // Declared out here because spec may point to it until the end of the function.
  Json fallback;
  if (spec == nullptr) {
    const Json* d = get(sc, "default");
    if (truthy(d)) {
      spec = d;
    } else {
      fallback = {{"exit", 1}, {"stderr", "no such manifest: " + img + "\n"}};
      spec = &fallback;
    }
  }
  // The waits run in a fixed order: barrier, then the end of another probe, then the delay. The
  // delay thus starts only once the first two are over.
  const Json* barrier = get(*spec, "barrier");
  if (truthy(barrier) && !meet_at_barrier(store.dir(), img, *barrier)) {
    throw Exit{1, "", "fake docker: not all probes met at the barrier\n"};
  }
  const Json* after = get(*spec, "after");
  if (truthy(after)) {
    const std::string other = py_str(*after);
    if (!wait_until_probe_ended(store.dir(), other, 60)) {
      throw Exit{1, "", "fake docker: the probe of " + other + " did not end\n"};
    }
  }
  const Json* delay = get(*spec, "delay");
  if (truthy(delay)) sleep_for(to_float(delay));
  const int code = static_cast<int>(to_int(get(*spec, "exit"), 0));
  std::string out = text_of(*spec, "stdout");
  // A success without scripted output still needs a body, so a minimal manifest list is supplied;
  // a failure keeps its empty stdout.
  if (code == 0 && out.empty()) {
    out = "{\n   \"schemaVersion\": 2,\n   \"mediaType\": \"application/vnd.docker.distribution.manifest.list.v2+json\"\n}\n";
  }
  throw Exit{code, out, text_of(*spec, "stderr")};
}

// Plays the scripted steps in order, then sends itself the signal if there is one, then records
// the image and exits. Arguments other than a single image name are refused.
void cmd_pull(Store& store, const Args& argv) {
  if (argv.size() != 2 || starts_with(argv[1], "-")) die_unsupported(argv);
  const std::string& img = argv[1];
  const Json& sc = obj_or_empty(get(store.scenario(), "pull"));
  const Json* found = get(obj_or_empty(get(sc, "images")), img.c_str());
  if (found != nullptr && found->is_null()) found = nullptr;
  if (found == nullptr) {
    found = get(sc, "default");
    if (found != nullptr && found->is_null()) found = nullptr;
  }
  Json spec;
  if (found != nullptr) {
    spec = *found;
  } else {
    // "team/app:1.2" gives tag "1.2" and repo "team/app". For plain "app" the tag is "latest", and
    // colon is npos, so substr() returns the whole name.
    const std::string last = img.substr(img.rfind('/') == std::string::npos ? 0 : img.rfind('/') + 1);
    const size_t colon = img.rfind(':');
    const std::string tag = last.find(':') != std::string::npos ? img.substr(colon + 1) : "latest";
    const std::string repo = img.substr(0, colon);
    // The digest line is the hash of the image name, not of any content, so the same name prints
    // the same digest on each pull.
    spec = {{"steps", Json::array({{{"stream", "stdout"}, {"data", tag + ": Pulling from " + repo + "\n"}},
                                   {{"stream", "stdout"}, {"data", "Digest: sha256:" + sha256_hex(img) + "\n"}},
                                   {{"stream", "stdout"}, {"data", "Status: Downloaded newer image for " + img + "\n"}}})},
            {"exit", 0}};
  }
  const Json* steps = get(spec, "steps");
  if (truthy(steps) && steps->is_array()) {
    for (const auto& step : *steps) {
      const Json* file = get(step, "wait_for_file");
      if (truthy(file)) {
        const std::string path = py_str(*file);
        // A timeout is only reported; the step still sleeps and prints its data.
        if (!wait_for_file(path, to_float(get(step, "wait_timeout"), 30))) {
          write_out("stderr", "fake docker: timed out waiting for " + path + "\n");
        }
      }
      const Json* pause = get(step, "sleep");
      if (truthy(pause)) sleep_for(to_float(pause));
      const std::string data = text_of(step, "data");
      if (!data.empty()) {
        const Json* stream = get(step, "stream");
        // Written at once rather than gathered for Exit, so a reader sees the output with the
        // scripted pauses between the pieces.
        write_out(stream == nullptr ? "stdout" : py_str(*stream), data);
      }
    }
  }
  const Json* sig = get(spec, "signal");
  if (truthy(sig)) {
    ::kill(::getpid(), signal_of(*sig));
    // Leaves time for the signal to take effect. If the process survives it, as with CHLD, the
    // code below goes on to a normal exit.
    sleep_for(5);
  }
  const int code = static_cast<int>(to_int(get(spec, "exit"), 0));
  const Json* add = get(spec, "add_image");
  // Only a pull that ends with 0 adds the image, and a missing add_image counts as yes. The state
  // is changed under Store::Locked because other calls may be using the same directory.
  if (code == 0 && (add == nullptr || truthy(add))) {
    Store::Locked st(store);
    if (add_unique((*st)["images"], img)) st.save();
  }
  // Both texts are empty because the steps have already written their output.
  throw Exit{code, "", ""};
}

}  // namespace fake_docker
