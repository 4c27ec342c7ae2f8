"""The page's built files depend on its sources only, not on where the build
directory lies: the page is built by the project's own CMake build in a
directory inside the source tree (under build/, beside node_modules and
everything else a developer's tree holds) and in one outside it, and the two
dist directories must hold the same files with the same bytes, also the same
as the build that runs this test.

    reproducible_build.py SOURCE_DIR THIS_BUILD_DIST
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
THIS_DIST = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None


def tree_digest(root):
    """{relative path: sha256} of every file below root."""
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def build_page(build_dir):
    """Configures the project in build_dir and builds only the page; its dist directory."""
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTONVEXA_TESTS=OFF", "-DTONVEXA_BENCH=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "tonvexa_page"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "src", "web", "page", "dist")


class ReproduciblePage(unittest.TestCase):
    def test_same_sources_give_the_same_page_bytes_in_and_outside_the_tree(self):
        build_root = os.path.join(SOURCE, "build")
        if not os.path.isdir(build_root):
            os.makedirs(build_root)
            self.addCleanup(shutil.rmtree, build_root, True)
        inside = tempfile.mkdtemp(prefix="page-repro-", dir=build_root)
        outside = tempfile.mkdtemp(prefix="tonvexa-page-repro-", dir="/tmp")
        self.addCleanup(shutil.rmtree, outside, True)
        self.addCleanup(shutil.rmtree, inside, True)
        digests = {where: tree_digest(build_page(d)) for where, d in (("inside", inside), ("outside", outside))}
        if THIS_DIST and os.path.isdir(THIS_DIST):
            digests["this build"] = tree_digest(THIS_DIST)
        reference = digests["outside"]
        self.assertTrue(any(p.startswith("assets/") and p.endswith(".css") for p in reference), sorted(reference))
        for where, digest in digests.items():
            differing = sorted(p for p in set(reference) | set(digest) if reference.get(p) != digest.get(p))
            self.assertEqual(differing, [], f"{where} differs from the build outside the tree")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
