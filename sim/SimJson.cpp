/*
 * Reads simulator device profiles from JSON into a SimConfig and writes a device's state back out
 * as a JSON dump. ReadProfile checks every key and value, starting from the ready profile named by
 * "base" when there is one; it then derives the layout if a layout-affecting key was given, and
 * last applies explicit "layout" overrides. Any bad input throws ProfileError, which
 * ParseProfileJson turns into a false return and an error text. Dump reads the device only through
 * its inspection calls, packs flash and EEPROM into runs of blocks that are not blank, and
 * recurses into the device behind a tunnel.
 */
#include "sim/SimJson.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sim/SimProfiles.h"

namespace pelmora {
namespace {

using json = nlohmann::ordered_json;

// Parsing reports through this; it never leaves this file.
struct ProfileError {
  std::string text;
};

// Every check failure unwinds from here up to ParseProfileJson's catch, so a caller never receives
// a half-read config.
[[noreturn]] void Fail(const std::string& text) { throw ProfileError{text}; }

// A number, or a text holding one ("0x7800", "30720").
int64_t Number(const json& value, const std::string& key, int64_t min, int64_t max) {
  int64_t n = 0;
  // Only JSON integers pass as numbers; a float such as 8.0 falls through to "not a number".
  if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    try {
      // Base 0 lets stoll take "0x7800" as hex and "30720" as decimal, and a leading 0 means
      // octal, so "010" gives 8. Its invalid or out-of-range throws are caught and reported
      // through used = 0.
      n = std::stoll(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    // Trailing text is refused: "12ab" parses 12 with used 2, which differs from the length 4.
    if (used == 0 || used != text.size()) Fail("\"" + key + "\": not a number: " + text);
  } else {
    Fail("\"" + key + "\": not a number");
  }
  // The range check runs after parsing, so for example pageSize "0x200" becomes 512 and fails with
  // "outside 8..256".
  if (n < min || n > max)
    Fail("\"" + key + "\": " + std::to_string(n) + " is outside " + std::to_string(min) + ".." +
         std::to_string(max));
  return n;
}

bool Flag(const json& value, const std::string& key) {
  if (!value.is_boolean()) Fail("\"" + key + "\": not true or false");
  return value.get<bool>();
}

// Hex digits, spaces allowed between bytes.
std::vector<uint8_t> Hex(const json& value, const std::string& key, size_t maxBytes) {
  if (!value.is_string()) Fail("\"" + key + "\": not a hex text");
  std::string digits;
  // Whitespace is dropped anywhere before pairing, not only between bytes, so "AB CD" and "A BCD"
  // both give the bytes AB CD.
  for (char c : value.get<std::string>())
    if (c != ' ' && c != '\n' && c != '\t') digits += c;
  if (digits.size() % 2 != 0) Fail("\"" + key + "\": odd number of hex digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      Fail("\"" + key + "\": not hex: " + pair);
    // Both digits were checked just above, so stoi cannot throw here.
    bytes.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
  }
  // The size limit is applied only after the whole text has been parsed.
  if (bytes.size() > maxBytes) Fail("\"" + key + "\": more than " + std::to_string(maxBytes) + " bytes");
  return bytes;
}

std::vector<uint8_t> HexExactly(const json& value, const std::string& key, size_t n) {
  // Hex already refuses more than n bytes, so this check only catches texts that are too short.
  std::vector<uint8_t> bytes = Hex(value, key, n);
  if (bytes.size() != n) Fail("\"" + key + "\": needs " + std::to_string(n) + " bytes");
  return bytes;
}

std::vector<SimSegment> Segments(const json& value, const std::string& key, uint32_t memorySize) {
  if (!value.is_array()) Fail("\"" + key + "\": not a list of {\"address\", \"hex\"}");
  std::vector<SimSegment> segments;
  for (const json& item : value) {
    if (!item.is_object() || !item.contains("address") || !item.contains("hex"))
      Fail("\"" + key + "\": every entry needs \"address\" and \"hex\"");
    SimSegment s;
    // The address may equal memorySize, and the next line then allows no bytes. With memorySize
    // 256 and address 250, at most 6 bytes fit.
    s.address = static_cast<uint32_t>(Number(item["address"], key + ".address", 0, memorySize));
    s.bytes = Hex(item["hex"], key + ".hex", memorySize - s.address);
    segments.push_back(std::move(s));
  }
  return segments;
}

void OnlyKeys(const json& object, const std::string& where, const std::set<std::string>& known) {
  for (const auto& item : object.items())
    if (!known.count(item.key())) Fail(where + "unknown key \"" + item.key() + "\"");
}

SimConfig ReadProfile(const json& j, const std::string& where) {
  if (!j.is_object()) Fail(where + "a profile must be a JSON object");
  OnlyKeys(j, where,
           {"base", "name", "family", "flashSize", "pageSize", "hwTypeAnswer", "bootUnits", "avrTable",
            "infoBlock", "note", "noteText", "fuses", "flash", "eeprom", "layout", "behindTunnel", "tunnel",
            "scrambleKey", "shortPageReads"});
  SimConfig c;
  // A profile without "base" always derives its layout. With a base the flag stays false unless
  // one of the keys checked below is given, so the ready profile's own layout survives.
  bool layoutChanged = true;
  if (j.contains("base")) {
    if (!j["base"].is_string()) Fail(where + "\"base\": not a profile name");
    const std::string base = j["base"].get<std::string>();
    auto ready = ReadyProfile(base);
    if (!ready) Fail(where + "\"base\": no ready profile \"" + base + "\"");
    c = std::move(*ready);
    layoutChanged = false;
  }
  const auto has = [&](const char* key) { return j.contains(key); };
  if (has("name")) {
    if (!j["name"].is_string()) Fail(where + "\"name\": not a text");
    c.name = j["name"].get<std::string>();
  }
  if (has("family")) c.family = static_cast<int>(Number(j["family"], "family", 0, 3));
  if (has("flashSize")) c.flashSize = static_cast<uint32_t>(Number(j["flashSize"], "flashSize", 256, 1 << 24));
  if (has("pageSize")) c.pageSize = static_cast<int>(Number(j["pageSize"], "pageSize", 8, 256));
  if (has("hwTypeAnswer")) c.hwTypeAnswer = Hex(j["hwTypeAnswer"], "hwTypeAnswer", 256);
  if (has("bootUnits")) c.bootUnits = static_cast<int>(Number(j["bootUnits"], "bootUnits", 0, 255));
  if (has("avrTable")) c.avrTable = HexExactly(j["avrTable"], "avrTable", 6);
  // Only these keys mark the layout as changed.
  for (const char* key : {"family", "flashSize", "hwTypeAnswer", "bootUnits", "avrTable"})
    if (has(key)) layoutChanged = true;
  // Checked after both the base and the override, so a base may supply the answer.
  if (c.hwTypeAnswer.empty()) Fail(where + "\"hwTypeAnswer\": needs at least one byte");
  if (has("infoBlock")) c.infoBlock = HexExactly(j["infoBlock"], "infoBlock", 48);
  if (has("note")) c.note = Hex(j["note"], "note", 128);
  if (has("noteText")) {
    if (!j["noteText"].is_string()) Fail(where + "\"noteText\": not a text");
    const std::string text = j["noteText"].get<std::string>();
    if (text.size() > 128) Fail(where + "\"noteText\": more than 128 characters");
    // noteText is read after note, so when both are given noteText wins. Its text is padded with
    // zeros to 128 bytes.
    c.note.assign(text.begin(), text.end());
    c.note.resize(128, 0x00);
  }
  if (has("fuses")) c.fuses = Hex(j["fuses"], "fuses", 256);
  if (has("flash")) {
    // New segments are added to the base's, and they are bounded by flashSize, which this profile
    // has already set above.
    const auto more = Segments(j["flash"], "flash", c.flashSize);
    c.flash.insert(c.flash.end(), more.begin(), more.end());
  }
  if (has("eeprom")) {
    const json& e = j["eeprom"];
    if (!e.is_object()) Fail(where + "\"eeprom\": not an object");
    OnlyKeys(e, where + "eeprom: ", {"kind", "size", "twi", "data"});
    if (e.contains("kind")) {
      // A kind that is not a text becomes an empty text and fails below.
      const std::string kind = e["kind"].is_string() ? e["kind"].get<std::string>() : "";
      if (kind == "none") c.eepromKind = SimEepromKind::None;
      else if (kind == "direct") c.eepromKind = SimEepromKind::Direct;
      else if (kind == "twi") c.eepromKind = SimEepromKind::Twi;
      else Fail(where + "\"eeprom.kind\": none, direct or twi");
    }
    // size is read before data, so the data is checked against the new size when one is given, and
    // otherwise against the base's.
    if (e.contains("size")) c.eepromSize = static_cast<uint32_t>(Number(e["size"], "eeprom.size", 0, 1 << 20));
    if (e.contains("twi")) {
      const json& t = e["twi"];
      if (!t.is_object()) Fail(where + "\"eeprom.twi\": not an object");
      OnlyKeys(t, where + "eeprom.twi: ", {"port", "bitRate", "data", "control", "pullups"});
      const auto reg = [&](const char* key, uint32_t& to) {
        if (t.contains(key)) to = static_cast<uint32_t>(Number(t[key], std::string("eeprom.twi.") + key, 0, 0xFFFF));
      };
      reg("port", c.twi.port);
      reg("bitRate", c.twi.bitRate);
      reg("data", c.twi.data);
      reg("control", c.twi.control);
      if (t.contains("pullups")) c.twi.pullups = static_cast<uint8_t>(Number(t["pullups"], "eeprom.twi.pullups", 0, 255));
    }
    // Unlike flash, the EEPROM data replaces the base's segments.
    if (e.contains("data")) c.eeprom = Segments(e["data"], "eeprom.data", c.eepromSize);
  }
  if (has("behindTunnel")) c.behindTunnel = Flag(j["behindTunnel"], "behindTunnel");
  if (has("tunnel")) {
    const json& t = j["tunnel"];
    if (t.is_null()) {
      c.tunnel.reset();
    } else if (t.is_string()) {
      auto ready = ReadyProfile(t.get<std::string>());
      if (!ready) Fail(where + "\"tunnel\": no ready profile \"" + t.get<std::string>() + "\"");
      // A ready profile named here is forced behind the tunnel; an inline profile keeps its own
      // behindTunnel value.
      ready->behindTunnel = true;
      c.tunnel = std::make_shared<SimConfig>(std::move(*ready));
    } else {
      // Errors in the nested profile carry the prefix "tunnel: ".
      c.tunnel = std::make_shared<SimConfig>(ReadProfile(t, where + "tunnel: "));
    }
  }
  if (has("scrambleKey")) c.scrambleKey = static_cast<uint8_t>(Number(j["scrambleKey"], "scrambleKey", 0, 255));
  if (has("shortPageReads")) c.shortPageReads = Flag(j["shortPageReads"], "shortPageReads");

  // The layout is derived before the overrides, so explicit layout keys win over the derived
  // values.
  if (layoutChanged) DeriveLayout(c);
  if (has("layout")) {
    const json& l = j["layout"];
    if (!l.is_object()) Fail(where + "\"layout\": not an object");
    OnlyKeys(l, where + "layout: ",
             {"bootStart", "bootSize", "keepResetVector", "tableAddress", "infoAddress", "infoPacked", "noteAddress"});
    // Layout addresses are bounded by the final flashSize. Only table, info and note accept -1,
    // and Dump leaves out info and note when their address is negative.
    const int64_t top = c.flashSize;
    if (l.contains("bootStart")) c.bootStart = static_cast<uint32_t>(Number(l["bootStart"], "layout.bootStart", 0, top));
    if (l.contains("bootSize")) c.bootSize = static_cast<uint32_t>(Number(l["bootSize"], "layout.bootSize", 0, top));
    if (l.contains("keepResetVector")) c.keepResetVector = Flag(l["keepResetVector"], "layout.keepResetVector");
    if (l.contains("tableAddress")) c.tableAddress = Number(l["tableAddress"], "layout.tableAddress", -1, top);
    if (l.contains("infoAddress")) c.infoAddress = Number(l["infoAddress"], "layout.infoAddress", -1, top);
    if (l.contains("infoPacked")) c.infoPacked = Flag(l["infoPacked"], "layout.infoPacked");
    if (l.contains("noteAddress")) c.noteAddress = Number(l["noteAddress"], "layout.noteAddress", -1, top);
  }
  return c;
}

std::string HexText(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string HexText(const std::vector<uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }

// Runs of blocks that hold a byte other than 0xFF.
json Runs(const std::vector<uint8_t>& memory, size_t block) {
  json runs = json::array();
  size_t start = 0, end = 0;  // the run being collected, [start, end)
  const auto flush = [&] {
    if (end > start) runs.push_back({{"address", start}, {"hex", HexText(memory.data() + start, end - start)}});
  };
  for (size_t b = 0; b < memory.size(); b += block) {
    const size_t n = std::min(block, memory.size() - b);
    const bool used = std::any_of(memory.begin() + b, memory.begin() + b + n, [](uint8_t v) { return v != 0xFF; });
    if (!used) continue;
    // b differs from end only after a gap. At b = 0, end is still 0, so the first run starts
    // without an empty flush.
    if (b != end) {
      flush();
      start = b;
    }
    end = b + n;
  }
  flush();
  return runs;
}

json Dump(const SimDevice& device) {
  const SimConfig& c = device.Config();
  json j;
  j["format"] = "pelmora-sim dump";
  j["version"] = 1;
  j["profile"] = c.name;
  j["family"] = c.family;
  j["flashSize"] = c.flashSize;
  j["pageSize"] = c.pageSize;
  j["bootloader"] = {{"start", c.bootStart}, {"size", c.bootSize}};
  const std::vector<uint8_t> flash = device.Flash();
  j["flash"] = Runs(flash, static_cast<size_t>(c.pageSize));
  if (c.infoAddress >= 0) {
    // A packed block takes 44 bytes in flash and a native one 48. Bytes past the end of flash are
    // reported as 0xFF.
    const size_t n = c.infoPacked ? 44 : 48;
    std::vector<uint8_t> stored(n, 0xFF);
    for (size_t i = 0; i < n; ++i) {
      const auto a = static_cast<size_t>(c.infoAddress) + i;
      if (a < flash.size()) stored[i] = flash[a];
    }
    j["info"] = {{"address", c.infoAddress},
                 {"form", c.infoPacked ? "packed" : "native"},
                 {"stored", HexText(stored)},
                 {"native", HexText(device.InfoBlock())}};
  }
  if (c.noteAddress >= 0) j["note"] = {{"address", c.noteAddress}, {"hex", HexText(device.Note())}};
  j["bootingSign"] = device.BootingSign();
  j["powerCycles"] = device.PowerCycles();
  j["fuses"] = HexText(device.Fuses());
  const char* kind = c.eepromKind == SimEepromKind::Direct ? "direct"
                     : c.eepromKind == SimEepromKind::Twi  ? "twi"
                                                           : "none";
  const std::vector<uint8_t> eeprom = device.Eeprom();
  // EEPROM runs use fixed 64-byte blocks, whatever the flash page size.
  j["eeprom"] = {{"kind", kind}, {"size", eeprom.size()}, {"data", Runs(eeprom, 64)}};
  j["firmwareRunning"] = device.FirmwareRunning();
  // The tunnel device is dumped in full, nested under "tunnel".
  if (auto inner = device.TunnelDevice()) j["tunnel"] = Dump(*inner);
  return j;
}

}  // namespace

bool ParseProfileJson(const std::string& text, SimConfig& config, std::string& error) {
  try {
    // Syntax and type errors from the JSON library arrive here as json::exception, and their
    // what() text becomes the error.
    const json j = json::parse(text);
    config = ReadProfile(j, "");
    return true;
  } catch (const ProfileError& e) {
    error = e.text;
  } catch (const json::exception& e) {
    error = e.what();
  }
  return false;
}

bool LoadProfileFile(const std::filesystem::path& path, SimConfig& config, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseProfileJson(text.str(), config, error)) {
    // The file path is put in front of the parser's message.
    error = path.string() + ": " + error;
    return false;
  }
  return true;
}

std::string DumpJson(const SimDevice& device) { return Dump(device).dump(2) + "\n"; }

bool WriteDump(const SimDevice& device, const std::filesystem::path& path, std::string& error,
               const std::string& wireJson) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot create " + path.string();
    return false;
  }
  json j = Dump(device);
  // With exceptions disabled, wire text that does not parse does not throw here.
  if (!wireJson.empty()) j["wire"] = json::parse(wireJson, nullptr, false);
  out << j.dump(2) << "\n";
  // Closing before the check makes a failed final flush show up as a write error.
  out.close();
  if (!out) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace pelmora
