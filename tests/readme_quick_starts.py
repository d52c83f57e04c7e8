#!/usr/bin/env python3
"""Runs the README's quick starts as a new user would after scripts/run.sh:
the commands and programs of its C, tarnovox-stream, Python and Node
sections, taken out of README.md so that they cannot drift from it. Every
model those sections name, and tarnovox-stream's default, must be one that
run.sh fetches.

    readme_quick_starts.py --top SOURCE --build BUILD [--node-addon FILE]

Each runs in a scratch folder laid out as the top of the tree (build,
python and node linked in, ../shared beside it), so that what the commands
write stays out of the source tree. The microphone's command is left out.
Exit 77 (skipped) when a model run.sh fetches is not installed, unless
CI=true."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTIONS = ("## C: a model and two streams", "## tarnovox-stream", "## Python", "## Node.js")
MODEL_NAME = re.compile(r"\b(?:tiny|base|small)(?:\.en)?(?:-q[58]_[01])?\b")
HEARD = "country"  # jfk.wav: "... what you can do for your country"


def sections(readme):
    """The text of each quick-start section, by its heading."""
    parts, current = {}, None
    for line in readme.splitlines():
        if line.startswith("## "):
            current = line if line in SECTIONS else None
            if current:
                parts[current] = []
        elif current:
            parts[current].append(line)
    missing = [s for s in SECTIONS if s not in parts]
    if missing:
        sys.exit(f"README.md has no section {missing}")
    return {k: "\n".join(v) for k, v in parts.items()}


def commands(text):
    """The indented shell commands of a section: lines that run a program
    of the tree or pipe into one."""
    found = []
    for line in text.splitlines():
        if not line.startswith("    ") or line.startswith("     "):
            continue
        command = line.strip()
        if re.match(r"(build/|PYTHONPATH=|cat )", command):
            found.append(command)
    return found


def fenced(text, language):
    match = re.search(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)
    if not match:
        sys.exit(f"no ```{language} block where one was expected")
    return match.group(1)


def run_sh_models(top):
    with open(os.path.join(top, "scripts", "run.sh")) as f:
        match = re.search(r"^models=\(([^)]*)\)", f.read(), re.M)
    if not match:
        sys.exit("scripts/run.sh has no models=(...) list")
    return match.group(1).split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--node-addon")
    # an option CMake left empty (no Node addon in this build) is no argument
    args = ap.parse_args([a for a in sys.argv[1:] if a])
    with open(os.path.join(args.top, "README.md"), encoding="utf-8") as f:
        text = sections(f.read())

    fetched = run_sh_models(args.top)
    stream = os.path.join(args.build, "tools", "stream", "tarnovox-stream")
    help_text = subprocess.run([stream, "--help"], capture_output=True, text=True).stdout
    default = re.search(r"else\s+ggml-(\S+?)\.bin", help_text)
    named = set(MODEL_NAME.findall("\n".join(text.values())))
    named.add(default.group(1) if default else "(no default in --help)")
    not_fetched = sorted(named - set(fetched))
    if not_fetched:
        sys.exit(f"the quick starts use {not_fetched}, which scripts/run.sh does not fetch "
                 f"(it fetches {fetched})")

    tool = os.path.join(args.build, "tools", "models", "tarnovox-models")
    absent = [n for n in fetched
              if subprocess.run([tool, "path", n], capture_output=True).returncode != 0]
    if absent:
        print(f"models {absent} are not installed (scripts/fetch-models.sh {' '.join(absent)})")
        return 1 if os.environ.get("CI") == "true" else 77

    scratch = tempfile.mkdtemp(prefix="tarnovox-readme-")
    try:
        top = os.path.join(scratch, "top")
        os.makedirs(top)
        os.symlink(os.path.realpath(os.path.join(args.top, "..", "shared")),
                   os.path.join(scratch, "shared"))
        os.symlink(os.path.realpath(args.build), os.path.join(top, "build"))
        for d in ("python", "node"):
            os.symlink(os.path.join(os.path.realpath(args.top), d), os.path.join(top, d))
        env = dict(os.environ, PWD=top)
        # what each is, the command as bash runs it, the files it writes
        runs = []
        for section in SECTIONS[:3]:
            for command in commands(text[section]):
                if "--mic" in command:
                    continue
                runs.append((command, command, re.findall(r"(?:--srt |> )(\S+)", command)))
        if not any("two_streams" in c for c, _, _ in runs):
            sys.exit("the C section runs no example")
        runs.append(("the Python program",
                     "PYTHONPATH=python python3 -c " + shell_quote(fenced(text["## Python"],
                                                                          "python")), []))
        if args.node_addon:
            # run as node runs quick.js from the top of the tree
            runs.append(("the Node program",
                         f"TARNOVOX_NODE_ADDON={shell_quote(args.node_addon)} node -e " +
                         shell_quote(fenced(text["## Node.js"], "js")), []))
        failed = 0
        for what, command, outputs in runs:
            done = subprocess.run(["bash", "-c", command], cwd=top, env=env,
                                  capture_output=True, text=True, timeout=240)
            said = done.stdout + "".join(read(os.path.join(top, o)) for o in outputs)
            ok = done.returncode == 0 and (
                "--list-models" in command or HEARD in said.lower())
            print(f"{'ok' if ok else 'FAILED'}: {what}")
            if not ok:
                failed += 1
                print(f"  exit {done.returncode}\n  stdout: {done.stdout[-1500:]}\n"
                      f"  stderr: {done.stderr[-1500:]}")
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


if __name__ == "__main__":
    sys.exit(main())
