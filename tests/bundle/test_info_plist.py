"""The Mac bundle's Info.plist, rendered by cmake/InfoPlist.cmake as the Apple build
renders it, and read back with plistlib: what the system, the update watch and the
desktop's hand-over of links and files rely on."""

import os
import plistlib
import re
import subprocess
import tempfile
import unittest

CMAKE = os.environ.get("KORVELA_CMAKE", "cmake")
SOURCE = os.environ["KORVELA_SOURCE_DIR"]
# The version the build gives the bundle (the project's own).
VERSION = os.environ["KORVELA_VERSION"]


def render(version):
    """Runs the script; returns (exit code, the file's bytes or None, CMake's output)."""
    with tempfile.TemporaryDirectory() as folder:
        output = os.path.join(folder, "Info.plist")
        run = subprocess.run(
            [CMAKE, "-DKORVELA_BUNDLE_VERSION=" + version, "-DKORVELA_INFO_PLIST=" + output,
             "-P", os.path.join(SOURCE, "cmake", "InfoPlist.cmake")],
            capture_output=True, text=True, timeout=120)
        data = None
        if os.path.exists(output):
            with open(output, "rb") as f:
                data = f.read()
        return run.returncode, data, run.stdout + run.stderr


class InfoPlistTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        code, cls.data, output = render(VERSION)
        if code != 0:
            raise AssertionError("the build's own version does not render: " + output)
        cls.plist = plistlib.loads(cls.data, fmt=plistlib.FMT_XML)

    def test_keys(self):
        expected = [
            ("CFBundleName", "Korvela Server"),
            ("CFBundleDisplayName", "Korvela Server"),
            # The program inside Contents/MacOS, "Korvela Server" as the bundle.
            ("CFBundleExecutable", "Korvela Server"),
            ("CFBundleIdentifier", "com.korvela.server"),
            ("CFBundlePackageType", "APPL"),
            ("CFBundleInfoDictionaryVersion", "6.0"),
            ("CFBundleDevelopmentRegion", "ru"),
            ("CFBundleShortVersionString", VERSION),
            ("CFBundleVersion", VERSION),
            ("LSMinimumSystemVersion", "14.0"),
            ("LSUIElement", True),
            ("NSPrincipalClass", "NSApplication"),
            ("NSHighResolutionCapable", True),
        ]
        for key, value in expected:
            with self.subTest(key=key):
                self.assertIn(key, self.plist)
                self.assertIs(type(self.plist[key]), type(value))
                self.assertEqual(self.plist[key], value)

    def test_code_links_open_here(self):
        types = self.plist["CFBundleURLTypes"]
        self.assertIsInstance(types, list)
        self.assertEqual(len(types), 1)
        self.assertEqual(types[0]["CFBundleURLSchemes"], ["korvela"])
        self.assertEqual(types[0]["CFBundleTypeRole"], "Viewer")
        self.assertIsInstance(types[0]["CFBundleURLName"], str)

    def test_code_files_open_here(self):
        exported = self.plist["UTExportedTypeDeclarations"]
        self.assertEqual(len(exported), 1)
        kind = exported[0]
        tags = kind["UTTypeTagSpecification"]
        self.assertEqual(tags["public.filename-extension"], ["korvela"])
        self.assertEqual(tags["public.mime-type"], ["application/x-korvela"])
        # Text, so the open panel and Quick Look treat it as such.
        self.assertEqual(kind["UTTypeConformsTo"], ["public.utf8-plain-text"])
        self.assertEqual(kind["UTTypeDescription"], "Коды подключения Korvela")

        documents = self.plist["CFBundleDocumentTypes"]
        self.assertEqual(len(documents), 1)
        document = documents[0]
        # The document type names the exported type: files arrive as file-open events.
        self.assertEqual(document["LSItemContentTypes"], [kind["UTTypeIdentifier"]])
        self.assertEqual(document["LSHandlerRank"], "Owner")
        self.assertEqual(document["CFBundleTypeRole"], "Viewer")
        self.assertEqual(document["CFBundleTypeName"], "Коды подключения Korvela")

    def test_nothing_left_for_cmakes_own_pass(self):
        # The Apple build hands the rendered file to MACOSX_BUNDLE_INFO_PLIST, and CMake
        # replaces ${…} and @…@ in it once more: none may be left.
        text = self.data.decode("utf-8")
        self.assertNotIn("${", text)
        self.assertIsNone(re.search(r"@[A-Za-z_0-9]+@", text))

    def test_versions(self):
        cases = [
            ("1.2.3", True),
            ("1.2", True),
            ("10", True),
            ("", False),
            ("1.2.0-beta", False),
            ("1.2.3.4", False),
            ("1.2</string>", False),
        ]
        for version, accepted in cases:
            with self.subTest(version=version):
                code, data, output = render(version)
                if accepted:
                    self.assertEqual(code, 0, output)
                    plist = plistlib.loads(data)
                    self.assertEqual(plist["CFBundleShortVersionString"], version)
                    self.assertEqual(plist["CFBundleVersion"], version)
                else:
                    self.assertNotEqual(code, 0)
                    self.assertIsNone(data)


if __name__ == "__main__":
    unittest.main()
