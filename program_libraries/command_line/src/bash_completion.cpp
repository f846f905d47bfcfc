/*
 * Turns a CLI11 command tree into the text of a bash completion script. The tree is flattened into
 * a list of apps, with grafted trees taking the place of the commands they name. Each app then
 * adds cases to three generated shell functions (subcommands, flags, values), all keyed by the
 * command's path. The generated main function walks the typed words to find that path and asks the
 * other three what can come next.
 */
#include "command_line/bash_completion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "command_line/help_formatter.h"

namespace kestrin::dovrel::quon::command_line {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Every app of the tree, the program's first.
void Collect(const CLI::App& app, std::vector<const CLI::App*>& apps) {
  apps.push_back(&app);
  // The empty filter gives every subcommand defined; the call without arguments would give only
  // those that a parse selected.
  for (const CLI::App* sub : app.get_subcommands({})) Collect(*sub, apps);
}

// How the value of `option` is completed: "words:A B", "dir", "file", or "none".
std::string ValueKind(const CLI::Option& option, const OptionChoices& choices) {
  // Listed choices win over the type name, so "--type TYPE" with choices gives "words:RAW ZSTD
  // LZ4". Without choices the value name in the help decides, and an unknown one such as "N" gives
  // "none", for which the script offers nothing.
  auto found = choices.find(&option);
  if (found != choices.end()) return "words:" + Join(found->second);
  const std::string type = option.get_type_name();
  if (type == "DIR") return "dir";
  if (type == "FILE" || type == "DOCUMENT") return "file";
  return "none";
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const OptionChoices& choices,
                           const std::vector<const CLI::App*>& grafts) {
  // Dashes become underscores for the shell function's name: "my-tool" gives "_my_tool".
  std::string function = "_" + app.get_name();
  for (char& c : function) {
    if (c == '-') c = '_';
  }
  std::vector<const CLI::App*> apps;
  Collect(app, apps);
  for (const CLI::App* graft : grafts) {
    // A graft's root is named by the whole path it replaces, such as "quon admin", so its keys
    // have the same form as the others. The old entry must go before the graft is collected: bash
    // runs the first case that matches, and erasing afterwards would remove the graft's root too,
    // as its path is the same.
    std::erase_if(
        apps, [graft](const CLI::App* each) { return CommandPath(*each) == graft->get_name(); });
    Collect(*graft, apps);
  }
  std::ostringstream subcommands, flags, values;
  for (const CLI::App* each : apps) {
    const std::string path = CommandPath(*each);
    std::vector<std::string> names;
    for (const CLI::App* sub : each->get_subcommands({})) names.push_back(sub->get_name());
    std::sort(names.begin(), names.end());
    // A command without subcommands gets no case, so the lookup prints nothing and the script
    // falls back to completing file names.
    if (!names.empty())
      subcommands << "    \"" << path << "\") echo \"" << Join(names) << "\" ;;\n";
    std::vector<std::string> longNames;
    for (const CLI::Option* option : each->get_options()) {
      if (option->get_positional()) continue;
      for (const std::string& name : option->get_lnames()) {
        longNames.push_back("--" + name);
        // A switch gets no case in the value function, which then fails; the script relies on this
        // to tell that the next word is not the flag's value.
        if (option->get_expected_max() == 0) continue;
        values << "    \"" << path << " --" << name << "\") echo \"" << ValueKind(*option, choices)
               << "\" ;;\n";
      }
    }
    flags << "    \"" << path << "\") echo \"" << Join(longNames) << "\" ;;\n";
  }
  std::ostringstream script;
  // The generated loop looks at the words before the cursor. For "quon run --store admin --t" the
  // path starts as "quon", becomes "quon run" because run is listed there, and the value lookup
  // for --store succeeds, so i skips "admin". A flag written with "=" carries its value and skips
  // nothing. The spaces put around the list and the word make only whole names match.
  script
      << "# bash completion of " << app.get_name() << ", made from its command line by `"
      << app.get_name() << " --bash-completion`.\n"
      << function << "_subcommands() {\n  case \"$1\" in\n"
      << subcommands.str() << "  esac\n}\n"
      << function << "_flags() {\n  case \"$1\" in\n"
      << flags.str() << "  esac\n}\n"
      << "# How the value of flag $2 of command $1 is completed; fails for a switch.\n"
      << function << "_value() {\n  case \"$1 $2\" in\n"
      << values.str() << "    *) return 1 ;;\n  esac\n}\n"
      << function << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  local path=" << app.get_name() << " i word kind\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    if [[ $word == -* ]]; then\n"
      << "      " << function
      << "_value \"$path\" \"${word%%=*}\" >/dev/null && [[ $word != *=* ]] && ((i++))\n"
      << "    elif [[ \" $(" << function << "_subcommands \"$path\") \" == *\" $word \"* ]]; then\n"
      << "      path=\"$path $word\"\n"
      << "    fi\n"
      << "  done\n"
      << "  if [[ $prev == -* ]] && kind=$(" << function << "_value \"$path\" \"$prev\"); then\n"
      << "    case $kind in\n"
      << "      words:*) mapfile -t COMPREPLY < <(compgen -W \"${kind#words:}\" -- \"$cur\") ;;\n"
      << "      dir) mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
      << "      file) mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
      << "      *) COMPREPLY=() ;;\n"
      << "    esac\n"
      << "    return\n"
      << "  fi\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    mapfile -t COMPREPLY < <(compgen -W \"$(" << function
      << "_flags \"$path\")\" -- \"$cur\")\n"
      << "    return\n"
      << "  fi\n"
      << "  local subcommands\n"
      << "  subcommands=$(" << function << "_subcommands \"$path\")\n"
      << "  if [[ -n $subcommands ]]; then\n"
      << "    mapfile -t COMPREPLY < <(compgen -W \"$subcommands\" -- \"$cur\")\n"
      << "  else\n"
      << "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      << "  fi\n"
      << "}\n"
      << "complete -F " << function << " " << app.get_name() << "\n";
  return script.str();
}

}  // namespace kestrin::dovrel::quon::command_line
