#include "cli/arguments.h"

#include <charconv>

#include "cli/exit_status.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

std::string Arguments::text(const std::string& name, const std::string& fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

int Arguments::integer(const std::string& name, int fallback, int min, int max) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : ParseInteger(found->second, name, min, max);
}

std::int64_t Arguments::byteSize(const std::string& name, std::int64_t fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  try {
    return ParseByteSize(found->second, name);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

int ParseInteger(const std::string& text, const std::string& what, int min, int max) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || rest != end) {
    throw UsageError(what + ": '" + text + "' is not a number");
  }
  if (value < min || value > max) {
    throw UsageError(what + ": " + text + " is not within " + std::to_string(min) + " to " +
                     std::to_string(max));
  }
  return value;
}

Arguments ParseArguments(const std::vector<std::string>& args,
                         const std::vector<OptionSpec>& options) {
  Arguments parsed;
  bool flagsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool negativeNumber = arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (flagsEnded || arg.size() < 2 || arg[0] != '-' || negativeNumber) {
      parsed.addPositional(arg);
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionSpec* matched = nullptr;
    for (const OptionSpec& option : options) {
      if (option.name == name) matched = &option;
    }
    if (matched == nullptr) throw UsageError("unknown flag " + name);
    if (parsed.has(name)) throw UsageError(name + " is given twice");
    if (matched->valueName.empty()) {
      if (equals != std::string::npos) throw UsageError(name + " takes no value");
      parsed.set(name, "");
    } else if (equals != std::string::npos) {
      parsed.set(name, arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      parsed.set(name, args[++i]);
    } else {
      throw UsageError(name + " needs a value (" + matched->valueName + ")");
    }
  }
  return parsed;
}

}  // namespace kestrin::dovrel::quon::tool
