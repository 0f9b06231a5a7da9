# SPDX-License-Identifier: BSD-3-Clause
"""The man pages: clean under mandoc's lint and man's warnings, and listing the
same options as the program's usage text and the README.

Run by CTest with VEXLAR naming the built program and VEXLAR_SOURCE_DIR the source.
"""

from __future__ import annotations

import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("VEXLAR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = ["vexlar.1", "vexlar-make-series.1", "vexlar-xds-inp.1", "vexlar-experiment.1",
         "vexlar-nxmx.1", "vexlar-look.1", "vexlar-session.1"]
# The Python commands and their pages; their usage text is argparse's --help.
PYTHON_COMMANDS = {"vexlar-xds-inp.1": "vexlar.xds.xds_inp",
                   "vexlar-experiment.1": "vexlar.description.command",
                   "vexlar-look.1": "vexlar.look.command",
                   "vexlar-session.1": "vexlar.session.command"}
# The commands whose options are those of their subcommands.
SUBCOMMANDS = {"vexlar-session.1": ["profile", "run"]}

# The help options print the usage text; it does not list them itself.
HELP = {"-h", "-?"}


def page(name):
    return os.path.join(SOURCE, "man", name)


def man_page_options(text):
    """The options of the OPTIONS section: each .TP item's leading option words."""
    section = text.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
    options = set()
    for item in section.split(".TP\n")[1:]:
        head = item.splitlines()[0]
        options.update("-" + letter for letter in re.findall(r"\\-([A-Za-z?])(?![A-Za-z])", head))
    return options


def long_options(text):
    """The long options of a man page's OPTIONS section or of argparse's help."""
    if ".SH OPTIONS" in text:
        text = text.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
        heads = [item.splitlines()[0] for item in text.split(".TP\n")[1:]]
        return {"--" + name.replace("\\-", "-") for head in heads
                for name in re.findall(r"\\-\\-((?:[a-z]|\\-)+)", head)} - {"--help"}
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text)) - {"--help"}


def usage_options(text):
    return set(re.findall(r"^\s+\[?(-[A-Za-z?])", text, re.MULTILINE))


def readme_options(text):
    table = text.split("| Option | Meaning | Example |", 1)[1].split("\n\n", 1)[0]
    options = set()
    for row in table.splitlines()[2:]:
        first_cell = row.split("|")[1]
        options.update(re.findall(r"`(-[A-Za-z?])", first_cell))
    return options


class ManPages(unittest.TestCase):
    def test_lint_and_rendering_are_clean(self):
        for name in PAGES:
            with self.subTest(name):
                lint = subprocess.run(["mandoc", "-Tlint", page(name)], capture_output=True,
                                      text=True)
                self.assertEqual(lint.stdout + lint.stderr, "")
                self.assertEqual(lint.returncode, 0)
                rendered = subprocess.run(["man", "--warnings", "-l", page(name)],
                                          capture_output=True, text=True,
                                          env={**os.environ, "MANWIDTH": "80"})
                self.assertEqual(rendered.returncode, 0)
                self.assertEqual(rendered.stderr, "")
                self.assertIn("NAME", rendered.stdout)

    def test_options_agree_with_usage_text_and_readme(self):
        with open(page("vexlar.1")) as f:
            documented = man_page_options(f.read())
        usage = subprocess.run([os.environ["VEXLAR"], "-h"], capture_output=True, text=True).stdout
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = readme_options(f.read())
        self.assertEqual(documented, usage_options(usage) | HELP)
        self.assertEqual(documented, readme)
        self.assertEqual(documented, {"-c", "-d", "-r", "-o", "-f", "-s", "-X", "-b", "-v", "-x",
                                      "-V", "-h", "-?"})

    def test_nxmx_options_agree_with_its_usage_text(self):
        with open(page("vexlar-nxmx.1")) as f:
            documented = man_page_options(f.read())
        usage = subprocess.run([os.environ["VEXLAR_NXMX"], "-h"], capture_output=True,
                               text=True).stdout
        self.assertEqual(documented, usage_options(usage) | HELP)
        self.assertEqual(documented, {"-e", "-o", "-c", "-d", "-r", "-s", "-X", "-z", "-v", "-q",
                                      "-h", "-?"})

    def test_python_commands_document_their_options(self):
        for name, module in PYTHON_COMMANDS.items():
            with self.subTest(name):
                with open(page(name)) as f:
                    text = f.read()
                shown = ""
                for sub in [[]] + [[s] for s in SUBCOMMANDS.get(name, [])]:
                    helped = subprocess.run(["/usr/bin/python3", "-m", module, *sub, "--help"],
                                            capture_output=True, text=True,
                                            cwd=os.path.join(SOURCE, "python"))
                    self.assertEqual(helped.returncode, 0, helped.stderr)
                    shown += helped.stdout
                self.assertEqual(long_options(text), long_options(shown))
                self.assertIn("-o", man_page_options(text))


if __name__ == "__main__":
    unittest.main()
