// Tar blocks written by hand, for archives no tar program writes: headers
// with any size and type, PAX records of any text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelv::testing {

// A header block whose checksum field is made to fit the rest of it.
inline std::string with_checksum(std::string block) {
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  char number[16];
  std::snprintf(number, sizeof number, "%06o", sum);
  block.replace(148, 7, std::string(number, 6) + '\0');
  return block;
}

// A tar header block (GNU magic) with a valid checksum.
inline std::string tar_header(const std::string& name, std::uint64_t size, char type) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  char number[16];
  std::snprintf(number, sizeof number, "%011llo", static_cast<unsigned long long>(size));
  block.replace(124, 11, number);
  for (const auto& [at, field] : std::vector<std::pair<std::size_t, std::string>>{
           {100, "0000644"}, {108, "0000000"}, {116, "0000000"}, {136, "00000000000"}}) {
    block.replace(at, field.size(), field);
  }
  block[156] = type;
  block.replace(257, 8, std::string("ustar  \0", 8));
  return with_checksum(std::move(block));
}

// `bytes` padded with zeros to whole blocks.
inline std::string tar_data(const std::string& bytes) {
  return bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
}

// A PAX extended header ("x") with its records, each "key=value", each
// record's length counting itself.
inline std::string pax_header(const std::vector<std::string>& records) {
  std::string data;
  for (const auto& record : records) {
    const std::size_t rest = record.size() + 2;  // the space and the newline
    std::size_t length = rest + std::to_string(rest).size();
    if (std::to_string(length).size() != std::to_string(rest).size()) ++length;
    data += std::to_string(length) + " " + record + "\n";
  }
  return tar_header("PaxHeaders/entry", data.size(), 'x') + tar_data(data);
}

// The two zero blocks that close a tar.
inline std::string tar_close() { return std::string(1024, '\0'); }

}  // namespace kelv::testing
