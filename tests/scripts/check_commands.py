#!/usr/bin/env python3
"""Checks that the project's shell scripts and Makefile recipes work on a fresh Debian machine: every program
they call must be found through root's default PATH (or named by an absolute path) and belong to a package
that scripts/install-deps.sh installs, to one of its dependencies, or to Debian's required set.

    check_commands.py SOURCE_DIR

Programs are found by reading the scripts: the first word of each command (after variable assignments),
of each $( ... ) and after | && || ; then do else. Words that name shell builtins or keywords, functions the
script defines, variables and paths inside the tree are not programs. A program that runs others of its own
accord (RUNS_IN_TURN) brings those along."""
import glob
import os
import re
import subprocess
import sys

FRESH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SHELL_WORDS = set("""
    if then else elif fi for while until do done case esac in function select time return exit local export
    set shift trap echo printf read cd pwd test [ [[ ]] true false exec eval source . wait kill command type
    declare readonly unset break continue builtin let shopt umask ulimit getopts hash jobs : !
    """.split())
# CPack's DEB generator (packaging/CMakeLists.txt, with CPACK_DEBIAN_PACKAGE_SHLIBDEPS) looks these up itself
# and stops without them; dpkg-shlibdeps reads the binaries with objdump.
RUNS_IN_TURN = {
    "cpack": ["dpkg", "file", "readelf", "dpkg-shlibdeps"],
    "dpkg-shlibdeps": ["objdump"],
}
COMMAND_START = re.compile(r"(?:^|\$\(|\|\||&&|[|;`]|\bthen\b|\bdo\b|\belse\b|\btime\b|\bexec\b|!)\s*")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")


def code_only(text, i=0, in_substitution=False):
    """text with quoted data and parameter expansions blanked; command substitutions, also inside double
    quotes, are kept. Returns (code, index after the end)."""
    out = []
    depth = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if c == "'":
            end = text.find("'", i + 1)
            i = n if end < 0 else end + 1
            out.append(" '' ")
            continue
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                if text[i] == "\\":
                    i += 2
                elif text.startswith("$((", i):
                    end = text.find("))", i)
                    i = n if end < 0 else end + 2
                elif text.startswith("$(", i):
                    inner, i = code_only(text, i + 2, True)
                    out.append(" $(" + inner + ") ")
                else:
                    i += 1
            i += 1
            out.append(' "" ')
            continue
        if text.startswith("${", i):
            end = text.find("}", i)
            i = n if end < 0 else end + 1
            out.append("$v")
            continue
        if text.startswith("$((", i):
            end = text.find("))", i)
            i = n if end < 0 else end + 2
            out.append("$v")
            continue
        if text.startswith("$(", i):
            inner, i = code_only(text, i + 2, True)
            out.append("$(" + inner + ")")
            continue
        if in_substitution and c == "(":
            depth += 1
        if in_substitution and c == ")":
            if depth == 0:
                return "".join(out), i + 1
            depth -= 1
        out.append(c)
        i += 1
    return "".join(out), i


def script_lines(path):
    """The lines of a script that run commands: heredoc and array bodies left out first, then quoted data
    (which may span lines) and comments, then case patterns."""
    kept = []
    skip_until = None
    for line in re.sub(r"\\\n", " ", open(path, encoding="utf-8").read()).split("\n"):
        stripped = line.strip()
        if skip_until is not None:
            if stripped == skip_until:
                skip_until = None
            continue
        match = re.search(r"<<-?\s*['\"]?([A-Za-z_]+)['\"]?", line)
        if match:
            skip_until = match.group(1)
        if re.search(r"=\($", stripped):
            skip_until = ")"
            continue
        kept.append(stripped)
    for code in code_only("\n".join(kept))[0].split("\n"):
        # A case pattern "*.dll)" runs nothing itself; what follows on the line might.
        code = re.sub(r"^[^\s()]+\)\s*", "", code.strip())
        if code:
            yield code


def makefile_lines(path):
    for line in open(path, encoding="utf-8"):
        if line.startswith("\t"):
            line = re.sub(r"\$\([A-Za-z_]+[^)]*\)|\$[*@<]", "X", line.strip().lstrip("@-"))
            yield code_only(line.rstrip("\\").replace("$$", "$"))[0]


def commands_in(line, functions):
    for start in COMMAND_START.finditer(line):
        words = line[start.end():].split()
        while words and ASSIGNMENT.match(words[0]):
            if "$(" in words.pop(0):
                words = []  # the value's command substitution is a command start of its own
        if not words:
            continue
        word = re.split(r"[;|&()`]", words[0])[0]
        if (not word or word in SHELL_WORDS or word in functions or word[0] in "$-{}<>=\"'`0123456789"
                or ASSIGNMENT.match(word) or re.search(r"[*?\[]", word)):
            continue
        if "/" in word and not word.startswith("/"):
            continue  # a program of the tree, or one the script built
        yield word


def owners(paths):
    """The package of each path, asked of dpkg in one call. With merged /usr, dpkg may know a program under
    /bin while PATH finds it under /usr/bin, or the reverse, so both spellings and the link target count."""
    candidates = {}
    for path in paths:
        alias = path[4:] if path.startswith("/usr/") else "/usr" + path
        candidates[path] = [path, alias, os.path.realpath(path)]
    asked = sorted({c for names in candidates.values() for c in names})
    listing = subprocess.run(["dpkg", "-S"] + asked, capture_output=True, text=True).stdout
    package_of = {}
    for row in listing.splitlines():
        packages, _, owned = row.partition(": ")
        package_of[owned.strip()] = packages.split(",")[0].split(":")[0].strip()
    return {path: next((package_of[c] for c in names if c in package_of), None)
            for path, names in candidates.items()}


def allowed_packages(source):
    listed = subprocess.run([os.path.join(source, "scripts/install-deps.sh"), "--list"], capture_output=True,
                            text=True, check=True).stdout.split()
    depends = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + listed,
        capture_output=True, text=True).stdout
    allowed = set(listed) | {l.strip() for l in depends.splitlines() if l and not l.startswith(" ")}
    required = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Essential} ${Priority}\\n"],
                              capture_output=True, text=True, check=True).stdout
    for row in required.splitlines():
        name, essential, priority = (row.split() + ["", ""])[:3]
        if essential == "yes" or priority == "required":
            allowed.add(name)
    return {name.split(":")[0] for name in allowed}


def main():
    source = os.path.abspath(sys.argv[1])
    files = sorted(set(glob.glob(f"{source}/scripts/*.sh") + glob.glob(f"{source}/cmake/*.sh")
                       + glob.glob(f"{source}/tests/**/*.sh", recursive=True)
                       + glob.glob(f"{source}/.ci/*")))
    uses = {}
    for path in files:
        text = open(path, encoding="utf-8").read()
        functions = set(re.findall(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\(\)", text, re.M))
        for line in script_lines(path):
            for word in commands_in(line, functions):
                uses.setdefault(word, set()).add(os.path.relpath(path, source))
    for line in makefile_lines(f"{source}/Makefile"):
        for word in commands_in(line, set()):
            uses.setdefault(word, set()).add("Makefile")
    pending = sorted(uses)
    while pending:
        caller = pending.pop()
        for word in RUNS_IN_TURN.get(caller, []):
            if word not in uses:
                pending.append(word)
            uses.setdefault(word, set()).add(f"run by {caller}")

    allowed = allowed_packages(source)
    failures = []
    found = {}
    for word in sorted(uses):
        if word.startswith("/"):
            found[word] = word if os.access(word, os.X_OK) else None
        else:
            found[word] = next((os.path.join(d, word) for d in FRESH_PATH.split(":")
                                if os.access(os.path.join(d, word), os.X_OK)), None)
    package_of = owners([path for path in found.values() if path])
    for word, path in found.items():
        where = ", ".join(sorted(uses[word]))
        if not path:
            failures.append(f"{word} ({where}): not found through PATH={FRESH_PATH}")
            continue
        package = package_of[path]
        if package not in allowed:
            failures.append(f"{word} ({where}): {path} comes from {package or 'no package'}, "
                            "which scripts/install-deps.sh does not install")
    if "-v" in sys.argv:
        for word in sorted(uses):
            print(f"{word}: {', '.join(sorted(uses[word]))}")
    for failure in failures:
        print(failure)
    print(f"{len(uses)} programs called by {len(files)} scripts and the Makefile; {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
