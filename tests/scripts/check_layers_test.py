#!/usr/bin/env python3
"""scripts/check-layers on small trees of its own: a sound one passes, and each kind of fault fails with its line."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

README = """# Modules

<!-- The check reads the rows of this table: module | folder | namespaces | what it is for | may include. -->
| module | folder | namespaces under `larkspire::` | what it is for | may include |
|---|---|---|---|---|
| base | `base/` | `larkspire` | the bottom | |
| logs | `logs/` | `logs` | records | base |
| app | `app/` | `app` | the top | logs |

## Operating-system headers
<!-- The check reads this list: one file per line, after "- ". -->
- `base/file.cpp`: the file calls
"""

# The sound tree: file path -> text.
SOUND = {
    "README.md": README,
    "base/CMakeLists.txt": "larkspire_module(base SOURCES file.cpp)\n",
    "base/file.h": "#pragma once\n#include <string>\nnamespace larkspire {\n}\n",
    "base/file.cpp": '#include "base/file.h"\n#include <unistd.h>\n#include <fmt/format.h>\n',
    "logs/CMakeLists.txt": "larkspire_module(logs\n    SOURCES log.cpp\n    USES base\n)\n",
    "logs/log.h": '#pragma once\n#include "base/file.h"\nnamespace larkspire::logs {\n}\n',
    "logs/log.cpp": '#include "logs/log.h"\n#include "generated.h"\n#include <cstdio>\n',
    "app/CMakeLists.txt": "larkspire_module(app SOURCES app.cpp USES logs PRIVATE_USES base)\n",
    "app/app.cpp": '#include "logs/log.h"\n#include "base/file.h"\nnamespace larkspire::app::detail {\n}\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as src:
        for path, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as file:
                file.write(text)
        done = subprocess.run([sys.executable, CHECK, "--src", src], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        code, errors = run(SOUND)
        self.assertEqual((code, errors), (0, ""))

    def test_each_fault_fails_with_its_file_and_line(self):
        cases = [
            ("a relative include", {"logs/log.cpp": '#include "../base/file.h"\n'},
             'src/logs/log.cpp:1: #include "../base/file.h": a project header is included by its path from src/'),
            ("a project header in angle brackets", {"logs/log.cpp": "#include <cstdio>\n#include <base/file.h>\n"},
             'src/logs/log.cpp:2: #include <base/file.h>: a project header is included by its path in quotes'),
            ("an unlisted operating-system header", {"logs/log.cpp": "#include <malloc.h>\n"},
             "src/logs/log.cpp:1: #include <malloc.h>: an operating-system header outside platform/linux/"),
            ("a POSIX header in a file of its own", {"base/other.cpp": "#include <sys/stat.h>\n"},
             "src/base/other.cpp:1: #include <sys/stat.h>: an operating-system header"),
            ("a use the table does not allow", {"logs/CMakeLists.txt": "larkspire_module(logs SOURCES log.cpp USES base app)\n"},
             "src/logs/CMakeLists.txt:1: larkspire_module(logs) uses app, which the row of logs in src/README.md "
             "does not allow"),
            ("a private use the table does not allow",
             {"base/CMakeLists.txt": "larkspire_module(base\n  SOURCES file.cpp\n  PRIVATE_USES logs\n)\n"},
             "src/base/CMakeLists.txt:1: larkspire_module(base) uses logs"),
            ("an include of a higher module", {"base/file.cpp": '#include "logs/log.h"\n'},
             'src/base/file.cpp:1: #include "logs/log.h": module base may not include module logs'
             "\nan include cycle between modules: base -> logs -> base"),
            ("a namespace of another module", {"logs/log.h": "#pragma once\nnamespace larkspire::app {\n}\n"},
             "src/logs/log.h:2: namespace larkspire::app {: namespace larkspire::app is not one of module logs's"),
        ]
        for name, change, line in cases:
            with self.subTest(name):
                code, errors = run({**SOUND, **change})
                self.assertEqual(code, 1, errors)
                self.assertIn(line, errors)
                self.assertIn(f"check-layers: {line.count(chr(10)) + 1} problem(s)", errors)


if __name__ == "__main__":
    unittest.main()
