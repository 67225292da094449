// The removal and the scans judged by compose 1.29's own reader, PyYAML: a
// removal gives exactly the documents PyYAML reads less the service, or is
// refused; a scan reads what PyYAML reads, or reports the file unreadable.
// Texts PyYAML refuses are refused by both.
#include "deployments/compose_block_removal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "images/compose_scan.hpp"
#include "support/pyyaml_reader.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

// One hand-written text and the services to try on it. Each service becomes a trial of its own
// against the unchanged text, so removals do not build on one another. A service left out of the
// list is not tried.
struct YamlCase {
  const char* name;
  const char* text;
  std::vector<std::string> services;  // each removed on its own
};

// Every trial made from this table has must_remove set, so a refusal fails the test even where it
// would be harmless. A new row must therefore be a text PyYAML reads, with no listed service
// defining an anchor that another one uses. In top_level_keys_after_services the name svc also
// stands under networks, and that entry has to stay.
const YamlCase kCases[] = {
    {"flow_list_closed_at_two_spaces",
     "services:\n  svc:\n    command: [\n      \"--model\", \"/model\"\n  ]\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"flow_map_over_lines",
     "services:\n  svc:\n    environment: {\n  A: \"1\",\n B: [x,\n y]\n  }\n    image: s\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"block_scalars",
     "services:\n  svc:\n    command: |\n      echo \"it's\" [\n      # not a comment\n\n      other: no\n"
     "    entrypoint: >-\n      sh -c\n      'x'\n  other:\n    healthcheck:\n      test: |+\n        a: b\n\n"
     "    image: o\n",
     {"svc", "other"}},
    {"multi_line_quoted_strings",
     "services:\n  svc:\n    entrypoint: 'python -m\n  server: --port ''1'''\n    command: \"serve\nversion: x\\\" "
     "\\\\\"\n  other:\n    image: \"o\n   :1\"\n  third:\n    image: t\n",
     {"svc", "other", "third"}},
    {"anchors_and_merges",
     "x-common: &common\n  restart: always\n  labels: {a: b}\nservices:\n  svc:\n    <<: *common\n    image: a\n"
     "  other: &o\n    <<: *common\n    image: o\n  third:\n    <<: *common\n",
     {"svc", "third"}},
    {"comments_everywhere",
     "# head\nservices: \n  # about svc\n  svc:   \n    image: s # trailing\n# column zero note\n    ports:\n"
     "      - \"1:1\" # port\n  other: # with a comment\n    image: o\n  svc_c: &c\n    image: c\n"
     "  svc_d: {image: d}\n",
     {"svc"}},
    {"crlf", "services:\r\n  svc:\r\n    command: [\r\n  \"a\"]\r\n  other:\r\n    image: o\r\n", {"svc", "other"}},
    {"block_at_end_without_final_line_feed", "services:\n  other:\n    image: o\n  svc:\n    command: [a,\n  b]",
     {"svc"}},
    {"top_level_keys_after_services",
     "version: \"3.8\"\nservices:\n  other:\n    image: o\n  svc:\n    image: s\n    volumes:\n      - data:/data\nvolumes:\n  data: {}\n"
     "networks:\n  svc:\n    driver: bridge\n",
     {"svc"}},
    {"three_space_indentation",
     "services:\n  svc:\n   image: s\n   environment:\n     A: 1\n  other:\n   image: o\n", {"svc", "other"}},
    {"sequences_and_nested_maps",
     "services:\n  svc:\n    command:\n    - --model\n    - /model\n    deploy:\n      resources:\n        reservations:\n"
     "          devices:\n            - driver: nvidia\n              capabilities: [gpu]\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"plain_scalar_over_lines", "services:\n  svc:\n    command: python -m\n      server --port 1\n  other:\n    image: o\n",
     {"svc", "other"}},
    {"byte_order_mark", "\xEF\xBB\xBFservices:\n  svc:\n    image: s\n  other:\n    image: o\n", {"svc", "other"}},
};

// A service's body as a template, so that one shape can be tried at several indentations. Only the
// three marks are replaced; other braces in the text, such as "{a: b}", stay as flow mappings.
struct BodyShape {
  const char* name;
  // "{p}" stands for a service's own indentation, "{q}" for one level deeper,
  // "{u}" for one level.
  const char* body;
};

// Each shape holds something that a line-by-line reader could take for the end of the service or
// for another key: quotes and brackets inside plain text, scalars that go on at a smaller
// indentation, and comments at column zero.
const BodyShape kBodies[] = {
    {"plain", "{p}image: s\n"},
    {"plain_continued_with_quote_and_brace", "{p}command: python -m\n{q}'server\n{q}\"x\n{q}{y\n{p}image: s\n"},
    {"flow_plain_with_colon_and_quote", "{p}command: [a:'b, c]\n{p}image: s\n"},
    {"anchor_and_alias_in_flow", "{p}command: [&a x, *a, &b]\n"},
    {"block_scalar_with_quotes", "{p}command: |\n{q}echo \"it's [\n\n{q}{u}other: no\n{p}entrypoint: >-\n{q}'x\n"},
    {"quoted_over_lines", "{p}entrypoint: 'python -m\n{u}server: ''1'''\n{p}command: \"a\n# b\n  c\"\n"},
    {"flow_map_over_lines", "{p}environment: {\n{u}A: \"1\",\n B: [x,\n y]\n{u}}\n{p}image: s\n"},
    {"sequence_and_nested_map",
     "{p}command:\n{p}- --model\n{p}- \"/m\"\n{p}deploy:\n{q}resources: # r\n# col0\n{q}{u}limits: {cpus: '1'}\n"},
    {"tags_and_hashes", "{p}image: !!str s\n{p}labels: !!map {a: b}\n{p}command: a#b 'c' # note\n"},
};

// Spellings of one and the same key: the removal is asked for svc whatever quotes, blanks or
// comment stand around it. No body aliases the anchor s, so it gives no ground for a refusal.
const char* const kHeaders[] = {"svc:", "svc: # the main one", "\"svc\":", "svc:   ", "svc: &s"};

// Turns the marks into spaces: with unit 2, "{p}" becomes 4 spaces, "{q}" 6 and "{u}" 2; with unit
// 4 they become 8, 12 and 4.
std::string expand(std::string text, std::size_t unit) {
  const std::string u(unit, ' ');
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{p}", u + u}, {"{q}", u + u + u}, {"{u}", u}}) {
    // The search goes on after the spaces just put in, so a text with several marks of one kind is
    // done in a single pass and the loop ends.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
      text.replace(at, mark.size(), with);
    }
  }
  return text;
}

struct GeneratedFile {
  std::string name;
  std::string text;
  std::vector<std::string> services;
};

// Builds every combination of 2 indentations, 9 bodies, 5 headers and 3 layouts, which gives 270
// files. The layouts hold 3, 2 and 1 services, so 90 files of each layout make 540 trials.
std::vector<GeneratedFile> generated_files() {
  std::vector<GeneratedFile> files;
  for (std::size_t unit : {2u, 4u}) {
    for (const BodyShape& body : kBodies) {
      for (std::size_t h = 0; h < std::size(kHeaders); ++h) {
        // Layout 0 puts svc between two services, layout 1 puts it last, and layout 2 leaves it
        // alone. Taking out the only service has to leave services reading as an empty mapping,
        // since that is what judge's erase gives; a null there would not compare equal.
        for (int layout = 0; layout < 3; ++layout) {
          std::string services = "services:\n";
          std::vector<std::string> names;
          if (layout != 2) {
            services += "{u}first:\n{p}<<: *c\n{p}image: f # pinned\n";
            names.push_back("first");
          }
          services += std::string("{u}") + kHeaders[h] + "\n" + body.body;
          names.push_back("svc");
          if (layout == 0) {
            services += "{u}last: {image: l}\n";
            names.push_back("last");
          }
          // The anchor c is defined outside the services, so removing one of them cannot leave
          // "<<: *c" without its target. The keys after the services are written with a tag and
          // with "?", so that the end of the last service has to be found at keys that do not
          // start with a plain name.
          const std::string text = "x-common: &c\n{u}restart: always\n" + services +
                                   "!!str networks:\n{u}default: {}\n? x-extra\n: 1\nvolumes:\n{u}data: {}\n";
          files.push_back({std::string(body.name) + "/header" + std::to_string(h) + "/layout" +
                               std::to_string(layout) + "/indent" + std::to_string(unit),
                           expand(text, unit), names});
        }
      }
    }
  }
  return files;
}

// What the generator decides about a service before it writes any line. Whether judge expects the
// right image or build does not rest on this: its expectation comes from PyYAML's reading of the
// text.
struct ServiceModel {
  std::string name;
  std::string image;  // empty: none
  bool build = false;
  std::string context;
  std::string dockerfile;
  // Another service uses an anchor this one defines: its removal may be
  // refused.
  bool anchor_used = false;
};

struct ComposeSample {
  std::string text;
  std::vector<ServiceModel> services;
  // A service compose sees after a comment ended by a line break other than
  // a line feed.
  std::vector<std::string> hidden;
  bool flow = false;  // services written in flow style
  // Only lifts the demand that the removal succeed. Whether the text can really be read is settled
  // by PyYAML in judge.
  bool broken = false;  // a file compose cannot read
};

// Writes a random compose file from one seed. make() collects lines in lines_ and joins them at
// the end with the chosen line breaks. Use one generator for one make(): lines_ and
// uses_labels_of_ are not cleared between calls. A pick added or taken out shifts every later
// choice, so a seed noted earlier then gives another file.
class ComposeGenerator {
 public:
  // The numbers of mt19937 are fixed by the C++ standard, but how std::shuffle uses them is not,
  // so a seed gives the same file only with the same standard library.
  explicit ComposeGenerator(std::uint32_t seed) : rng_(seed) {}

  ComposeSample make() {
    ComposeSample out;
    // In one file of five even the top-level keys are indented by two spaces. Every top-level key
    // must therefore be added with root_ in front, or the mapping would be broken by accident.
    root_ = pick(5) == 0 ? "  " : "";
    unit_ = std::string(2 + pick(3), ' ');
    out.flow = pick(10) == 0;
    const bool crlf = pick(5) == 0;
    // Lines ended by every line break of YAML 1.1, not only line feeds.
    breaks_ = pick(4) == 0;
    const bool bom = pick(10) == 0;

    switch (pick(5)) {
      case 0: add("---"); break;
      // A YAML directive has to be followed by the "---" that opens its document, so these two
      // lines belong together.
      case 1: add("%YAML 1.1"); add("--- # start"); break;
      case 2: add("# compose file of the deployments"); break;
      default: break;
    }
    const bool version_first = pick(2);
    if (version_first) add(root_ + "version: \"3.8\"");
    const bool common = pick(2);
    // The two shared mappings are top-level entries, defined before the services that merge them.
    // Removing a service thus leaves their anchors in place.
    if (common) {
      add(root_ + "x-common: &c");
      add(root_ + unit_ + "restart: always");
    }
    const bool base = pick(2);
    if (base) {
      add(root_ + "x-base: &b");
      add(root_ + unit_ + "image: base:1 # shared");
    }

    const int count = 1 + pick(4);
    // All models exist before the first line is written, because a service can be marked as the
    // owner of a used anchor only by looking at the one after it.
    for (int i = 0; i < count; ++i) out.services.push_back(model(i));
    hidden_ = &out.hidden;
    // A service may use the labels anchor of the one before it.
    for (int i = 1; i < count; ++i) {
      if (pick(6) == 0) {
        out.services[i - 1].anchor_used = true;
        // The set holds the service that writes the alias, while the flag goes on the one before
        // it. With i = 2, service 2 gets "annotations: *labels_1" and service 1 may be refused.
        uses_labels_of_.insert(i);
      }
    }

    if (out.flow) {
      flow_services(out.services);
    } else {
      const char* headers[] = {"services:", "services:   # the deployments", "\"services\":"};
      add(root_ + headers[pick(3)]);
      for (int i = 0; i < count; ++i) service_lines(i, out.services[i], common, base);
    }

    switch (pick(4)) {
      case 0: add(root_ + "networks:"); add(root_ + unit_ + "default: {}"); break;
      case 1: add(root_ + "!!str volumes:"); add(root_ + unit_ + "data: {}"); break;
      case 2: add(root_ + "? x-extra"); add(root_ + ": 1"); break;
      default: break;
    }
    // The version may come after the services too.
    if (!version_first && pick(3) == 0) add(root_ + "version: \"3.8\"   # after the services");
    if (pick(6) == 0) add("...");
    out.broken = pick(8) == 0;
    // Done once all other lines stand, so the damage can fall at any point of the file, also
    // inside a service.
    if (out.broken) breakage();

    for (std::size_t i = 0; i < lines_.size(); ++i) {
      out.text += lines_[i];
      // The last line may go without its line feed, unless that would leave
      // it out.
      if (i + 1 < lines_.size() || lines_[i].empty() || pick(10) != 0) {
        // With breaks_ set, a new break is drawn for each line and crlf has no effect. Otherwise
        // the whole file uses one kind.
        out.text += breaks_ ? line_break() : crlf ? "\r\n" : "\n";
      }
    }
    if (bom) out.text = "\xEF\xBB\xBF" + out.text;
    return out;
  }

 private:
  // Gives 0 to n - 1, so pick(2) serves as a coin toss and "pick(4) == 0" is true about once in
  // four. n must be above zero, as the remainder by zero is undefined.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  void add(std::string line) { lines_.push_back(std::move(line)); }

  std::string line_break() {
    static const char* const kBreaks[] = {"\n", "\r\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    return kBreaks[pick(6)];
  }
  // The breaks without a line feed. Text put after one of them is a new line to YAML but still the
  // same line to a reader that splits at line feeds only.
  std::string odd_break() {
    static const char* const kBreaks[] = {"\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    return kBreaks[pick(4)];
  }

  // A typo or a cut that makes the file one compose cannot read.
  void breakage() {
    // One more than the number of lines, so that the end counts as a place too: with 10 lines the
    // result is 0 to 10, each a valid position for insert.
    const auto at = static_cast<std::ptrdiff_t>(pick(static_cast<int>(lines_.size()) + 1));
    switch (pick(7)) {
      case 0: lines_.insert(lines_.begin(), ", oops"); break;
      case 1:
        // Both go in at the same position, the comma first; the comment then pushes it down and
        // ends up above it. begin() is asked for again each time because an insert may invalidate
        // iterators.
        lines_.insert(lines_.begin() + at, ",");
        lines_.insert(lines_.begin() + at, "# a comment");
        break;
      case 2: add("---"); add(", second: document"); break;
      case 3: add(root_ + "x-open: [a, {b: c"); break;
      case 4: add(root_ + "x-cut: caf\xC3"); break;
      // The character is cut off before its last byte, so the text is not valid UTF-8 wherever the
      // line lands, even within a quoted string or a block scalar.
      case 5: lines_.insert(lines_.begin() + at, root_ + "x-mark: \xE2\x82"); break;
      default: add(root_ + "x-tab:\n\timage: x"); break;
    }
  }

  ServiceModel model(int i) {
    ServiceModel m;
    // The index keeps names apart, and with at most four services none is part of another. The
    // comment checks rely on this, as they look for names with a plain substring search.
    m.name = "svc" + std::to_string(i) + (pick(2) ? "-x" : "_y");
    if (pick(4) != 0) m.image = "repo/img" + std::to_string(i) + ":" + std::to_string(pick(9));
    m.build = pick(3) == 0;
    if (m.build) {
      if (pick(3)) m.context = "ctx" + std::to_string(i);
      if (pick(2)) m.dockerfile = "Dockerfile.d" + std::to_string(i);
    }
    return m;
  }

  // The leading space matters: in YAML a "#" directly after a plain scalar's text belongs to the
  // scalar and starts no comment.
  std::string comment() { return pick(2) ? " # note" : ""; }

  void flow_services(const std::vector<ServiceModel>& services) {
    std::vector<std::string> bodies;
    for (const ServiceModel& m : services) {
      std::string body;
      if (!m.image.empty()) body += "image: \"" + m.image + "\"";
      if (m.build) {
        if (!body.empty()) body += ", ";
        // A model without a context writes ".", which described_by_pyyaml also puts in for a
        // missing context, so both spellings lead to the same Dockerfile path.
        body += "build: {context: " + (m.context.empty() ? std::string(".") : m.context) +
                (m.dockerfile.empty() ? std::string() : ", dockerfile: " + m.dockerfile) + "}";
      }
      bodies.push_back(m.name + ": {" + body + "}");
    }
    // Half of the flow files stand on one line without comments. There only the separators can go
    // wrong, for instance a comma left behind when the first or last entry is taken out.
    if (pick(2)) {
      std::string line = root_ + "services: {";
      for (std::size_t i = 0; i < bodies.size(); ++i) line += (i ? ", " : "") + bodies[i];
      add(line + "}");
      return;
    }
    // Over several lines, each entry with comments that carry its name: one
    // on a line before it, one after it on its own line. The first entry may
    // stand on the brace's line, a separator may end its entry's line or
    // begin the next entry's, the last entry may keep one after it, and the
    // brace may close on the last entry's line.
    const bool on_brace_line = pick(4) == 0;
    const bool leading_separators = pick(4) == 0;
    const bool separator_after_last = pick(4) == 0;
    const bool closed_on_last_line = pick(4) == 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const bool first = i == 0;
      const bool last = i + 1 == bodies.size();
      std::string entry = leading_separators && !first ? ", " + bodies[i] : bodies[i];
      // The order of these steps counts: separator, closing brace, then comment. Behind the "#" a
      // comma or brace would be comment text and the mapping would stay open. The last of two
      // entries can come out as "svc1_y: {...},}  # the svc1_y".
      if ((!leading_separators && !last) || (last && separator_after_last)) entry += ",";
      if (last && closed_on_last_line) entry += "}";
      if (pick(3) != 0) entry += std::string(1 + pick(3), ' ') + "# the " + services[i].name;
      // An entry on the brace's line gets no "# about" comment, since there is no line of its own
      // before it to hold one.
      if (first && on_brace_line) {
        add(root_ + "services: {" + entry);
        continue;
      }
      if (first) add(root_ + "services: {");
      if (pick(3) == 0) add(root_ + unit_ + "# about " + services[i].name);
      add(root_ + unit_ + entry);
    }
    if (!closed_on_last_line) add(root_ + "}");
  }

  // Writes one service in block style: h is the indentation of its key, p that of its properties
  // and q that of what lies below them. With root_ empty and a unit of 3 these are 3, 6 and 9
  // spaces.
  void service_lines(int i, ServiceModel& m, bool common, bool base) {
    const std::string h = root_ + unit_;
    const std::string p = h + unit_;
    const std::string q = p + unit_;
    const std::string& n = m.name;
    switch (pick(8)) {
      case 0: add(h + n + ":" + comment()); break;
      case 1: add(h + "\"" + n + "\":"); break;
      case 2: add(h + "'" + n + "':" + comment()); break;
      // Nothing refers to this anchor, so the service must still be removable; only the labels
      // anchors are shared between services.
      case 3: add(h + n + ": &anchor_" + std::to_string(i)); break;
      case 4: add(h + "!!str " + n + ":"); break;
      case 5:
        // An explicit key has its colon on a line of its own, so the service's name and the start
        // of its value stand on different lines.
        add(h + (pick(2) ? "? !!str " : "? ") + n);
        add(h + ":");
        break;
      case 6: add(h + n + "   :" + comment()); break;
      default: add(h + n + ":"); break;
    }
    // The properties in a random order.
    std::vector<int> props = {0, 1, 2, 3, 4, 5};
    std::shuffle(props.begin(), props.end(), rng_);
    // Noted here and applied to the model only after the loop. If m.image were set at once, an
    // image step that comes later in the shuffled order would write an image line of its own.
    bool merged_base = false;
    for (int prop : props) {
      const std::size_t at = lines_.size();
      switch (prop) {
        case 0: image_lines(m, p, q); break;
        case 1: build_lines(m, p, q); break;
        case 2: command_lines(p, q); break;
        case 3: environment_lines(p, q); break;
        case 4:
          // The base is merged only into a service without its own image, so its image can be
          // known only by following the merge. The branches below can write both "<<: *c" and "<<:
          // *b", which leaves two merge keys in one mapping.
          if (common && base && m.image.empty() && pick(3) == 0) {
            add(p + (pick(2) ? "<<: [*c, *b]" : "<<: [ *b, *c ]  # both"));
            merged_base = true;
            break;
          }
          if (common && pick(2)) add(p + "<<: *c");
          if (base && m.image.empty() && pick(2)) {
            add(p + "<<: *b");
            merged_base = true;
          }
          break;
        case 5:
          // Written for every block-style service, so the anchor exists whichever service is
          // aliased. The alias points to the service before, because YAML needs an anchor to come
          // before its use.
          add(p + "labels: &labels_" + std::to_string(i) + " {a: b}");
          if (uses_labels_of_.count(i)) add(p + "annotations: *labels_" + std::to_string(i - 1));
          break;
      }
      // A comment before a key, deeper or at column 0, is the service's.
      if (lines_.size() > at && pick(4) == 0) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                      pick(2) ? p + "# about the next key" : "# a column-zero note");
      }
    }
    if (merged_base) m.image = "base:1";
    for (int gap = pick(3); gap > 0; --gap) {
      switch (pick(3)) {
        case 0: add(""); break;
        case 1:
          // A comment that a line break other than a line feed ends, with a
          // service after it on what a line-feed reader takes for the same
          // line.
          if (breaks_ && pick(2)) {
            const std::string name = "hidden" + std::to_string(i);
            hidden_->push_back(name);
            // One entry of lines_ that YAML reads as three lines: the comment, the key and its
            // image. The name is recorded so that the test can also choose this service for
            // removal.
            add(h + "# about what follows" + odd_break() + h + name + ":" + odd_break() + p + "image: hidden:" +
                std::to_string(i));
            break;
          }
          add(h + "# about what follows");
          break;
        default: add("# column zero"); break;
      }
    }
  }

  // Every form must read as the same string. That is why the folded form is ">-": the minus drops
  // the final line break, which would otherwise become part of the image name.
  void image_lines(const ServiceModel& m, const std::string& p, const std::string& q) {
    if (m.image.empty()) return;
    switch (pick(7)) {
      case 0: add(p + "image: " + m.image + comment()); break;
      case 1: add(p + "image: \"" + m.image + "\"" + comment()); break;
      case 2: add(p + "image: '" + m.image + "'"); break;
      case 3: add(p + "image: !!str " + m.image); break;
      case 4:
        add(p + "image: >-" + comment());
        add(q + m.image);
        break;
      case 5: add(p + "image: " + m.image + "   # pinned"); break;
      default: add(p + "image: " + m.image); break;
    }
  }

  void build_lines(const ServiceModel& m, const std::string& p, const std::string& q) {
    if (!m.build) return;
    const std::string context = m.context.empty() ? "." : m.context;
    // The short form "build: ctx1" has no place for a Dockerfile, so it is used only when the
    // model names none.
    if (m.dockerfile.empty() && pick(2)) {
      add(p + "build: " + (pick(2) ? context : "\"" + context + "\"") + comment());
      return;
    }
    if (pick(3) == 0) {
      add(p + "build: {context: " + context + (m.dockerfile.empty() ? "" : ", dockerfile: " + m.dockerfile) + "}");
      return;
    }
    add(p + "build:");
    std::vector<std::string> keys;
    if (!m.context.empty() || pick(2)) keys.push_back("context: " + context + comment());
    if (!m.dockerfile.empty()) keys.push_back("dockerfile: " + m.dockerfile + comment());
    // A dockerfile key one level too deep, which the scan must not take for the build's own. The
    // two lines travel as one string so that the shuffle cannot part them; the loop below splits
    // them again, and each gets its own line break.
    keys.push_back("args:\n" + q + unit_ + "dockerfile: not-this");
    std::shuffle(keys.begin(), keys.end(), rng_);
    for (const std::string& key : keys) {
      const std::size_t at = key.find('\n');
      add(q + key.substr(0, at));
      if (at != std::string::npos) add(key.substr(at + 1));
    }
  }

  // Values that look like structure: the "image: not-this" lines are text inside a scalar, and so
  // are the "#" lines in the block and double-quoted forms. A scan that reports them, or a removal
  // that ends the service there, differs from PyYAML.
  void command_lines(const std::string& p, const std::string& q) {
    switch (pick(8)) {
      case 0:
        add(p + "command: |-");
        add(q + "echo \"it's\" [");
        add(q + "# not a comment");
        add("");
        add(q + "image: not-this");
        break;
      case 1:
        // The plus keeps trailing blank lines as part of the value. If command is the service's
        // last property, blank lines added after the service belong to it as well.
        add(p + "command: >+");
        add(q + "serve");
        add("");
        break;
      case 2:
        add(p + "command: python -m");
        add(q + "server --port 1");
        break;
      case 3:
        add(p + "command: \"serve");
        add("# not a comment");
        add(q + "image: not-this\"");
        break;
      case 4:
        add(p + "command: [");
        add(q + "\"--model\", /m,");
        add(q + "]");
        break;
      case 5:
        add(p + "command:");
        add(p + "- --model");
        add(p + "- \"/m\" # path");
        break;
      case 6:
        if (breaks_) {
          add(p + "command: \"serve" + odd_break() + q + "--port 1\" # a" + odd_break() + p + "stop_signal: SIGINT");
          break;
        }
        add(p + "command: 'it''s a: b'" + comment());
        break;
      default:
        // The 2 fixes the text's indentation at two spaces past the key, so further spaces are
        // content. With a unit of 4 the line has 6 spaces past the key, and the value starts with
        // 4 of them.
        add(p + "command: |2");
        add(q + "  indented");
        break;
    }
  }

  // Puts image and dockerfile one level below where the scan should look, as block keys, in a flow
  // mapping, or as a list item.
  void environment_lines(const std::string& p, const std::string& q) {
    switch (pick(3)) {
      case 0:
        add(p + "environment:");
        add(q + "image: not-this");
        add(q + "A: \"1\"" + comment());
        break;
      case 1: add(p + "environment: {image: nope, dockerfile: x}"); break;
      default:
        add(p + "environment:");
        add(q + "- image=x");
        break;
    }
  }

  std::mt19937 rng_;
  std::string root_;
  std::string unit_;
  std::vector<std::string> lines_;
  std::set<int> uses_labels_of_;
  bool breaks_ = false;
  // Points into the sample that make() is filling, so it is for use during that call only.
  std::vector<std::string>* hidden_ = nullptr;
};


// One removal to judge: the text, the service taken out, and whether a
// refusal would be a fault (a block-style file without shared anchors).
struct Trial {
  std::string where;
  std::string text;
  std::string service;
  // When set, a scan that reports the file unreadable is a failure too, not only a refused
  // removal.
  bool must_remove = false;
  // The other services of a flow mapping, whose comments carry their names.
  std::vector<std::string> neighbours;
};

// The text's lines, at every line break of YAML 1.1.
std::vector<std::string> yaml_lines(const std::string& text) {
  // Starts with one empty line, so an empty text gives one line and a text that ends in a break
  // gives an empty last one.
  std::vector<std::string> lines(1);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = 0;
    // "\r\n" has to come before "\r", or the pair would count as two breaks with an empty line
    // between them. As it stands, "a\r\nb" gives "a" and "b".
    for (const char* line_break : {"\r\n", "\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      if (text.compare(at, std::strlen(line_break), line_break) == 0) {
        size = std::strlen(line_break);
        break;
      }
    }
    if (size == 0) {
      lines.back().push_back(text[at++]);
    } else {
      lines.emplace_back();
      at += size;
    }
  }
  return lines;
}

// Every comment of a neighbour is still there, as often as before and where
// it was: "# the N" on N's own line, "# about N" on the line just before it.
void expect_neighbour_comments_kept(const Trial& trial, const std::string& after) {
  const std::vector<std::string> old_lines = yaml_lines(trial.text);
  const std::vector<std::string> new_lines = yaml_lines(after);
  for (const std::string& name : trial.neighbours) {
    // The start of an entry just as flow_services writes it. If the generator's spacing changes,
    // this has to change with it.
    const std::string entry = name + ": {";
    for (const std::string& comment : {"# the " + name, "# about " + name}) {
      const auto holds = [&](const std::string& line) { return line.find(comment) != std::string::npos; };
      // Counts the lines that hold the comment, which catches one that was lost or doubled. The
      // loop below then checks that it still stands at its own entry. For block-style files
      // neighbours is empty and nothing is checked.
      EXPECT_EQ(std::count_if(new_lines.begin(), new_lines.end(), holds),
                std::count_if(old_lines.begin(), old_lines.end(), holds))
          << comment << " in:\n" << after;
    }
    for (std::size_t i = 0; i < new_lines.size(); ++i) {
      const std::string& line = new_lines[i];
      if (line.find("# the " + name) != std::string::npos) {
        EXPECT_NE(line.find(entry), std::string::npos) << "moved off its entry: " << line << " in:\n" << after;
      }
      if (line.find("# about " + name) != std::string::npos) {
        EXPECT_TRUE(i + 1 < new_lines.size() && new_lines[i + 1].find(entry) != std::string::npos)
            << "no longer before its entry: " << line << " in:\n" << after;
      }
    }
  }
}

// The scan's reading, one line per service, as PyYAML's documents give it.
std::vector<std::string> described(const std::vector<ComposeServiceScan>& services) {
  std::vector<std::string> out;
  for (const ComposeServiceScan& s : services) {
    out.push_back(s.service + " image=" + s.image.value_or("(none)") + (s.build ? " build=" + s.dockerfile : ""));
  }
  return out;
}

// A value that is not a string counts as empty, and the callers treat empty as not given.
std::string scalar_text(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Works out from PyYAML's data what the scan should report. Only the first document counts, and
// the services stay in file order, so the scan has to give that order as well.
std::vector<std::string> described_by_pyyaml(const nlohmann::ordered_json& documents) {
  std::vector<ComposeServiceScan> services;
  if (documents.empty() || !documents[0].is_object()) return {};
  const auto found = documents[0].find("services");
  if (found == documents[0].end() || !found->is_object()) return {};
  for (const auto& [name, value] : found->items()) {
    ComposeServiceScan& s = services.emplace_back();
    s.service = name;
    // A service whose value is no mapping is still listed, with no image and no build.
    if (!value.is_object()) continue;
    if (value.contains("image") && !scalar_text(value["image"]).empty()) s.image = scalar_text(value["image"]);
    if (!value.contains("build")) continue;
    s.build = true;
    const auto& build = value["build"];
    std::string context = scalar_text(build);
    std::string dockerfile;
    if (build.is_object()) {
      if (build.contains("context")) context = scalar_text(build["context"]);
      if (build.contains("dockerfile")) dockerfile = scalar_text(build["dockerfile"]);
    }
    // Joined without being tidied: context ctx0 gives "./ctx0/Dockerfile", and a missing context
    // gives "././Dockerfile". The comparison is by text, so the scan must spell the path in the
    // same way.
    s.dockerfile = (std::filesystem::path(".") / (context.empty() ? "." : context) /
                    (dockerfile.empty() ? "Dockerfile" : dockerfile)).string();
  }
  return described(services);
}

// Runs the engine's removal and scan on every trial, then PyYAML once on
// every text before and after; returns how many removals were made.
std::size_t judge(const std::vector<Trial>& trials) {
  std::vector<std::string> texts;
  std::vector<Result<std::string>> removals;
  std::vector<std::optional<std::size_t>> after_at;
  // All original texts go in first, so read[i] belongs to trials[i]; the results of removals
  // follow behind them.
  for (const Trial& trial : trials) texts.push_back(trial.text);
  for (const Trial& trial : trials) {
    removals.push_back(compose_text_without_service(trial.text, trial.service));
    // Takes the size before the push below, which is the index the result will get. With three
    // trials of which the first and third succeed, after_at holds 3, nothing and 4.
    after_at.push_back(removals.back().ok() ? std::optional(texts.size()) : std::nullopt);
    if (removals.back().ok()) texts.push_back(*removals.back());
  }
  const auto read = testing::pyyaml_read_all(texts);
  // Without one reading per text the indexes would not match. The 0 returned here makes the
  // callers' checks on the number of removals fail, so a reader that did not run cannot pass
  // unnoticed.
  if (read.size() != texts.size()) return 0;
  std::size_t removed = 0;
  std::size_t failures = 0;
  // Stops after five failing trials, as each one prints its whole file. The count returned is then
  // too low as well.
  for (std::size_t i = 0; i < trials.size() && failures < 5; ++i) {
    const Trial& trial = trials[i];
    SCOPED_TRACE(trial.where + ", removing " + trial.service + " from:\n" + trial.text);
    const int before_failures = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const auto scan = scan_compose_services("c.yml", trial.text);
    const Result<std::string>& out = removals[i];
    if (!read[i]) {
      // PyYAML refuses the text: the engine reads nothing into it either.
      EXPECT_FALSE(scan.ok()) << ::testing::PrintToString(described(*scan));
      if (!scan.ok()) {
        EXPECT_EQ(scan.error().code, "compose_read_failed");
      }
      EXPECT_FALSE(out.ok()) << "removed from a file compose cannot read:\n" << *out;
      if (!out.ok()) {
        EXPECT_EQ(out.error().code, "compose_yaml_invalid") << out.error().message;
      }
    } else {
      if (scan.ok()) {
        EXPECT_EQ(described(*scan), described_by_pyyaml(*read[i]));
      } else {
        EXPECT_FALSE(trial.must_remove) << "unreadable: " << scan.error().message;
      }
      if (out.ok()) {
        ++removed;
        const auto& after = read[*after_at[i]];
        EXPECT_TRUE(after.has_value()) << "PyYAML cannot read the result:\n" << *out;
        // The expected result is all documents as PyYAML read them, with the service erased from
        // the first. ordered_json compares keys in order, so a removal that moves other entries
        // fails too.
        nlohmann::ordered_json expected = *read[i];
        if (!expected.empty() && expected[0].is_object() && expected[0].contains("services") &&
            expected[0]["services"].is_object()) {
          expected[0]["services"].erase(trial.service);
        }
        EXPECT_EQ(after, std::optional(expected)) << "the result is not the file less the service:\n" << *out;
        expect_neighbour_comments_kept(trial, *out);
      } else {
        EXPECT_FALSE(trial.must_remove) << "refused: " << out.error().code << ": " << out.error().message;
        EXPECT_TRUE(out.error().code == "compose_removal_inexact" || out.error().code == "compose_anchor_in_use" ||
                    out.error().code == "compose_yaml_invalid")
            << out.error().code;
      }
    }
    // Compares the number of recorded results before and after the trial, so a trial with several
    // failed checks counts once towards the limit.
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before_failures) {
      ++failures;
    }
  }
  return removed;
}


TEST(ComposeRemovalByPyYaml, TableCasesAndShapes) {
  std::vector<Trial> trials;
  for (const YamlCase& c : kCases) {
    for (const std::string& service : c.services) trials.push_back({c.name, c.text, service, true, {}});
  }
  for (const GeneratedFile& file : generated_files()) {
    for (const std::string& service : file.services) trials.push_back({file.name, file.text, service, true, {}});
  }
  // Also catches a table text that PyYAML itself refuses: judge accepts such a trial when the
  // engine refuses too, but it adds nothing to the count.
  EXPECT_EQ(judge(trials), trials.size());
}


std::size_t property_cases() {
  if (const char* env = std::getenv("KELV_COMPOSE_PROPERTY_CASES")) return std::strtoul(env, nullptr, 10);
  return testing::kSanitized ? 150 : 1000;
}

std::uint32_t property_seed() {
  const char* env = std::getenv("KELV_COMPOSE_PROPERTY_SEED");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 20261217u;
}

TEST(ComposeRemovalByPyYaml, GeneratedFilesRemovedExactlyOrRefused) {
  const std::uint32_t first_seed = property_seed();
  const std::size_t cases = property_cases();
  std::vector<Trial> trials;
  std::size_t readable = 0;
  std::size_t with_hidden = 0;
  for (std::size_t n = 0; n < cases; ++n) {
    // Each case has its own seed, so any one can be replayed without those before it. With a first
    // seed of 100, the case n = 7 uses 107, and the trace prints that number.
    const std::uint32_t seed = first_seed + static_cast<std::uint32_t>(n);
    ComposeGenerator generator(seed);
    const ComposeSample sample = generator.make();
    // A second generator, so that the choice of the service takes nothing from the sequence that
    // shapes the file.
    std::mt19937 choose(seed);
    const std::size_t count = sample.services.size() + sample.hidden.size();
    const std::size_t victim = choose() % count;
    // Numbers past the services stand for hidden ones: with 3 services and 1 hidden, a victim of 3
    // means hidden[0]. The test for hidden must also come first in anchor_used, where it keeps
    // services[victim] within range.
    const bool hidden = victim >= sample.services.size();
    const std::string service =
        hidden ? sample.hidden[victim - sample.services.size()] : sample.services[victim].name;
    const bool anchor_used = !hidden && sample.services[victim].anchor_used;
    if (!sample.broken) ++readable;
    if (!sample.hidden.empty()) ++with_hidden;
    std::vector<std::string> neighbours;
    if (sample.flow) {
      for (const ServiceModel& m : sample.services) {
        if (m.name != service) neighbours.push_back(m.name);
      }
    }
    trials.push_back({"seed " + std::to_string(seed) + " (KELV_COMPOSE_PROPERTY_SEED=" + std::to_string(seed) +
                          " KELV_COMPOSE_PROPERTY_CASES=1)",
                      sample.text, service, !sample.broken && !anchor_used, neighbours});
  }
  // Block-style files make up most of the corpus, and those are removed.
  EXPECT_GT(judge(trials), readable / 2);
  // The corpus holds broken files and services after the other line breaks.
  EXPECT_GT(cases - readable, cases / 20);
  // Guards against a generator change that quietly stops making such files. With 1000 cases more
  // than 25 must hold a hidden service and more than 50 must be broken, where one in eight, about
  // 125, is expected.
  EXPECT_GT(with_hidden, cases / 40);
}

}  // namespace
}  // namespace kelv
