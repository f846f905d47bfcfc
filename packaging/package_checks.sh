# Checks of an installed quon tree, shared by install_test.sh and deb_test.sh (sourced; the
# caller defines fail MESSAGE).

# check_layout ROOT: under ROOT (a prefix such as /usr), headers only in include/quon, no test
# helper, every library with a versioned soname and every program and library with the run path
# $ORIGIN/../lib.
check_layout() {
  local root=$1 entry helper file soname runpath
  for entry in "$root"/include/*; do
    [ "$entry" = "$root/include/quon" ] || fail "a header outside include/quon: $entry"
  done
  for helper in include/quon/format/test_page.h include/quon/wem/recording_sink.h \
                lib/libquon_testpage.so lib/libquon_testpage.so.0 lib/libquon_testpage.a; do
    [ ! -e "$root/$helper" ] || fail "a test helper is installed: $root/$helper"
  done
  [ -e "$root/lib/libquon.so.0" ] || fail "no $root/lib/libquon.so.0"
  for file in "$root"/lib/libquon*.so.*.*.* "$root"/bin/quon "$root"/bin/quon-admin; do
    [ -e "$file" ] || fail "no $file"
    if [[ $file == */lib/* ]]; then
      soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [[ $soname =~ ^libquon[a-z_]*\.so\.[0-9]+$ ]] || fail "$file has soname '$soname'"
    fi
    runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN/../lib' ] || fail "$file has run path '$runpath'"
  done
}

# check_headers_compile INCLUDE_DIR WORK: every header under INCLUDE_DIR/quon compiles alone with
# the package's include path (INCLUDE_DIR), and defines no lock annotation without the QUON_
# prefix.
check_headers_compile() {
  local include=$1 work=$2 header
  local unprefixed='#if defined(GUARDED_BY) || defined(REQUIRES) || defined(EXCLUDES) || defined(ACQUIRE) || defined(RELEASE) || defined(CAPABILITY) || defined(SCOPED_CAPABILITY) || defined(NO_THREAD_SAFETY_ANALYSIS)
#error "a lock annotation without the QUON_ prefix"
#endif'
  mkdir -p "$work"
  local -a headers=()
  while IFS= read -r -d '' header; do headers+=("${header#"$include/"}"); done \
    < <(find "$include/quon" -name '*.h' -print0)
  [ ${#headers[@]} -gt 0 ] || fail "no headers under $include/quon"
  printf '%s\n' "${headers[@]}" |
    xargs -P 8 -I{} sh -c 'printf "#include \"%s\"\n%s\n" "$1" "$4" |
      c++ -std=c++20 -fsyntax-only -I"$2" -x c++ - 2>"$3/$(echo "$1" | tr / _).err" ||
      { echo "header does not compile on its own: $1" >&2; cat "$3/$(echo "$1" | tr / _).err" >&2; exit 255; }' \
      _ {} "$include" "$work" "$unprefixed" || fail "installed headers do not compile on their own"
}

# run_owner_example PROGRAM WORK: runs the owner example on a store of its own.
run_owner_example() {
  local program=$1 work=$2
  mkdir -p "$work"
  QUON_STORE="$work/store" QUON_RUNTIME_DIR="$work/run" QUON_SHM_SIZE=64M "$program" ||
    fail "$program failed"
}

# check_serve PROGRAM WORK: `PROGRAM serve` starts a unit on a new store, says it is ready and
# stops in order on SIGTERM.
check_serve() {
  local program=$1 work=$2 pid waited
  mkdir -p "$work"
  QUON_RUNTIME_DIR="$work/run" QUON_SHM_SIZE=64M QUON_SYNC=0 \
    "$program" serve --store "$work/store" >"$work/serve.log" 2>&1 &
  pid=$!
  for waited in $(seq 1 600); do
    grep -q "ready: serving" "$work/serve.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "ready: serving" "$work/serve.log" ||
    { kill -KILL "$pid" 2>/dev/null; cat "$work/serve.log" >&2; fail "$program serve did not become ready"; }
  kill -TERM "$pid"
  wait "$pid" || { cat "$work/serve.log" >&2; fail "$program serve did not stop in order"; }
  grep -q "server shut down in order" "$work/serve.log" || fail "$program serve: no orderly stop"
}

# check_service_files ROOT CONFIG_DIR: the systemd units under ROOT/lib/systemd/system name
# ROOT's programs' installed paths (under PREFIX), and the configuration file is in CONFIG_DIR.
check_service_files() {
  local root=$1 config=$2 prefix=$3 unit
  for unit in quon@.service quon-admin.service; do
    [ -f "$root/lib/systemd/system/$unit" ] || fail "no $root/lib/systemd/system/$unit"
    grep -q "^Type=notify$" "$root/lib/systemd/system/$unit" || fail "$unit is not Type=notify"
  done
  grep -q "^ExecStart=$prefix/bin/quon serve --config /etc/quon/quon.conf" \
    "$root/lib/systemd/system/quon@.service" || fail "quon@.service does not run $prefix/bin/quon serve"
  grep -q "^ExecStart=$prefix/bin/quon-admin serve" "$root/lib/systemd/system/quon-admin.service" ||
    fail "quon-admin.service does not run $prefix/bin/quon-admin serve"
  [ -f "$config/quon.conf" ] || fail "no $config/quon.conf"
}

# check_documentation ROOT: under ROOT (a prefix), a compressed man page of quon and of each of
# its subcommands with the exit status, and the bash completion of quon, which completes a
# subcommand.
check_documentation() {
  local root=$1 sub page text completed
  for sub in "" -run -serve -ls -verify -import -export -print -rm -bench -admin -admin-serve \
             -admin-ls -admin-persist -admin-clear; do
    page=$root/share/man/man1/quon$sub.1.gz
    [ -f "$page" ] || fail "no man page $page"
    text=$(zcat "$page") || fail "$page does not decompress"
    grep -q '^\.TH ' <<<"$text" && grep -q "Exit status" <<<"$text" ||
      fail "$page is not a man page that tells the exit status"
  done
  [ -f "$root/share/bash-completion/completions/quon" ] ||
    fail "no bash completion $root/share/bash-completion/completions/quon"
  completed=$(bash -c '. "$1" && COMP_WORDS=(quon ver) COMP_CWORD=1 && _quon &&
                       echo "${COMPREPLY[*]}"' _ "$root/share/bash-completion/completions/quon") ||
    fail "the bash completion of quon does not run"
  [ "$completed" = verify ] || fail "the bash completion completes 'quon ver' as '$completed'"
  completed=$(bash -c '. "$1" && COMP_WORDS=(quon-admin se) COMP_CWORD=1 && _quon_admin &&
                       echo "${COMPREPLY[*]}"' _ "$root/share/bash-completion/completions/quon-admin") ||
    fail "the bash completion of quon-admin does not run"
  [ "$completed" = serve ] || fail "the bash completion completes 'quon-admin se' as '$completed'"
}
