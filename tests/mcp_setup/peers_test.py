"""Files written by the AI-client setup, read back by Python's own json and tomllib."""
import json
import os
import subprocess
import tempfile
import tomllib
import unittest

TOOL = os.environ["MCP_SETUP_TOOL"]
EXE = "/opt/lumenfold/lumenfold"


class Home:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="lumenfold-peers-")
        self.root = self._dir.name
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.root, "bin"))
        self.env = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_DATA_DIRS": os.path.join(self.root, "share"),
            "PATH": os.path.join(self.root, "bin"),
        }

    def close(self):
        self._dir.cleanup()

    def set(self, client, add, exe=EXE):
        out = subprocess.run([TOOL, "set", client, "add" if add else "remove", exe], env=self.env,
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def read(self, path):
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()


JSON_CLIENTS = {
    "claude-desktop": ("config", "Claude/claude_desktop_config.json", "mcpServers"),
    "claude-code": ("home", ".claude.json", "mcpServers"),
    "cursor": ("home", ".cursor/mcp.json", "mcpServers"),
    "windsurf": ("home", ".codeium/windsurf/mcp_config.json", "mcpServers"),
    "gemini": ("home", ".gemini/settings.json", "mcpServers"),
    "antigravity": ("home", ".gemini/config/mcp_config.json", "mcpServers"),
    "vscode": ("config", "Code/User/mcp.json", "servers"),
    "zed": ("config", "zed/settings.json", "context_servers"),
}


class JsonFiles(unittest.TestCase):
    def setUp(self):
        self.h = Home()

    def tearDown(self):
        self.h.close()

    def path(self, client):
        base, rel, _ = JSON_CLIENTS[client]
        return os.path.join(self.h.home if base == "home" else self.h.config, rel)

    def test_every_json_client_round_trip(self):
        for client, (_, _, key) in JSON_CLIENTS.items():
            with self.subTest(client=client):
                path = self.path(client)
                original = {"theme": "dark", key: {"other": {"command": "x", "args": []}}, "n": [1, 2.5, None]}
                self.h.write(path, json.dumps(original, indent=2) + "\n")
                reply = self.h.set(client, True)
                self.assertEqual(reply["ok"]["status"], "added")
                added = json.loads(self.h.read(path))
                entry = {"command": EXE, "args": ["--mcp"]}
                if client == "vscode":
                    entry = {"type": "stdio", **entry}
                self.assertEqual(list(added[key]["lumenfold"].items()), list(entry.items()))
                self.assertEqual(list(added[key]), ["other", "lumenfold"])
                for name in ("theme", "n"):
                    self.assertEqual(added[name], original[name])
                self.assertEqual(added[key]["other"], original[key]["other"])

                reply = self.h.set(client, False)
                self.assertEqual(reply["ok"]["status"], "none")
                self.assertEqual(self.h.read(path), json.dumps(original, indent=2) + "\n")

    def test_new_file_and_empty_map(self):
        path = self.path("cursor")
        self.h.set("cursor", True, "/opt/it's \"quoted\"\\lumenfold")
        data = json.loads(self.h.read(path))
        self.assertEqual(data["mcpServers"]["lumenfold"]["command"], "/opt/it's \"quoted\"\\lumenfold")
        self.h.set("cursor", False)
        self.assertEqual(json.loads(self.h.read(path)), {"mcpServers": {}})


class TomlFiles(unittest.TestCase):
    def setUp(self):
        self.h = Home()
        self.path = os.path.join(self.h.home, ".codex", "config.toml")

    def tearDown(self):
        self.h.close()

    def test_add_replace_remove(self):
        original = (
            "# Codex settings\n"
            "model = \"o3\"\n"
            "\n"
            "[mcp_servers.other]\n"
            "command = \"other-server\"\n"
            "args = [\"-v\"]\n"
        )
        self.h.write(self.path, original)
        self.assertEqual(self.h.set("codex", True)["ok"]["status"], "added")
        data = tomllib.loads(self.h.read(self.path))
        self.assertEqual(data["mcp_servers"]["lumenfold"], {"command": EXE, "args": ["--mcp"]})
        self.assertEqual(data["mcp_servers"]["other"], {"command": "other-server", "args": ["-v"]})
        self.assertEqual(data["model"], "o3")

        self.assertEqual(self.h.set("codex", True, "/usr/local/bin/lumenfold")["ok"]["status"], "added")
        data = tomllib.loads(self.h.read(self.path))
        self.assertEqual(data["mcp_servers"]["lumenfold"]["command"], "/usr/local/bin/lumenfold")

        self.assertEqual(self.h.set("codex", False)["ok"]["status"], "none")
        data = tomllib.loads(self.h.read(self.path))
        self.assertNotIn("lumenfold", data["mcp_servers"])
        self.assertTrue(self.h.read(self.path).startswith(original))

    def test_commands_that_need_escapes_stay_exact(self):
        for exe in ["/opt/a b/lumenfold", "C:\\Apps\\lumenfold.exe", "/opt/it's/lumenfold",
                    "/opt/it's \"q\"\\x", "/opt/line\nfeed", "/opt/tab\there", "/opt/bell\x07"]:
            with self.subTest(exe=exe):
                if os.path.exists(self.path):
                    os.remove(self.path)
                self.h.set("codex", True, exe)
                data = tomllib.loads(self.h.read(self.path))
                self.assertEqual(data["mcp_servers"]["lumenfold"]["command"], exe)

    def test_refuses_to_break_the_file(self):
        text = "[mcp_servers]\nlumenfold = { command = \"/x\" }\n"
        self.h.write(self.path, text)
        reply = self.h.set("codex", True)
        self.assertIn("wouldn't be valid TOML", reply["error"])
        self.assertEqual(self.h.read(self.path), text)
        tomllib.loads(text)


if __name__ == "__main__":
    unittest.main()
