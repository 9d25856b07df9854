#!/usr/bin/python3
"""The first-start setup wizard of the real server binary, typed into through a pseudo-terminal,
against the superuser of the test cluster that scripts/test starts (KORVANE_TEST_PG_*).

Usage: wizard_pty_test.py PATH-TO-korvane-server
"""
import fcntl
import json
import os
import secrets
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import urllib.error
import urllib.request

import yaml

SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else ""
PG = {
    "host": os.environ.get("KORVANE_TEST_PG_HOST", "127.0.0.1"),
    "port": os.environ.get("KORVANE_TEST_PG_PORT", ""),
    "user": os.environ.get("KORVANE_TEST_PG_USER", ""),
    "password": os.environ.get("KORVANE_TEST_PG_PASSWORD", ""),
}


def unique(prefix):
    return prefix + secrets.token_hex(5)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def psql(sql, db="postgres", user=None, password=None):
    """Runs SQL through psql (an independent client) and returns the output, trimmed."""
    env = dict(os.environ, PGPASSWORD=password if user else PG["password"])
    out = subprocess.run(
        ["/usr/bin/psql", "-X", "-tA", "-v", "ON_ERROR_STOP=1", "-h", PG["host"], "-p", PG["port"],
         "-U", user or PG["user"], "-d", db, "-c", sql],
        env=env, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"psql failed: {out.stderr.strip()} ({sql})")
    return out.stdout.strip()


def exists(kind, name):
    table, column = {"role": ("pg_roles", "rolname"), "database": ("pg_database", "datname")}[kind]
    return psql(f"SELECT count(*) FROM {table} WHERE {column} = '{name}'") == "1"


class Terminal:
    """The server on a pseudo-terminal that is its controlling terminal, so a typed Ctrl-C
    reaches it as SIGINT exactly as on a real console."""

    def __init__(self, config_path, extra_env):
        self.master, self.slave = os.openpty()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("KORVANE_TEST_PG", "DB_", "INITIAL_ADMIN"))}
        env.update(extra_env)
        self.proc = subprocess.Popen(
            [SERVER, "-config", config_path], stdin=self.slave, stdout=self.slave,
            stderr=self.slave, env=env, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.transcript = ""
        self.seen = 0

    def expect(self, text, timeout=30):
        """Waits until `text` appears after what earlier calls consumed."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.transcript.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} within {timeout}s; transcript:\n{self.transcript}")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.5))
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                self.transcript += chunk.decode("utf-8", "replace")

    def send(self, line):
        os.write(self.master, line.encode() + b"\r")

    def interrupt(self):
        os.write(self.master, b"\x03")

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        # Collect whatever was printed last.
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.transcript += chunk.decode("utf-8", "replace")
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        os.close(self.master)
        os.close(self.slave)


class SetupWizard(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.dir.name, "server.yaml")
        self.port = free_port()
        self.created = []  # ("role"|"database", name) to drop afterwards
        self.terminal = None

    def tearDown(self):
        if self.terminal:
            self.terminal.close()
        for kind, name in sorted(self.created, key=lambda c: c[0] == "role"):
            psql(f'DROP {kind.upper()} IF EXISTS "{name}"')
        self.dir.cleanup()

    def write_config(self):
        """A configuration whose database cannot be reached with its settings, and keys the
        wizard must keep."""
        doc = {
            "server": {"host": "127.0.0.1", "port": self.port},
            "radius": {"port": free_port()},
            "database": {"host": PG["host"], "port": int(PG["port"]), "name": unique("absent_"),
                         "user": unique("nobody_"), "password": "not-a-real-password"},
            "jwt": {"secret": "wizard-test-jwt-secret-0123456789"},
            "encrypt": {"keys": {"v1": "0123456789abcdef0123456789abcdef"}, "current": "v1"},
            "log": {"level": "info", "format": "json"},
            "totp": {"issuer": "Keep-This-Issuer"},
        }
        with open(self.config, "w") as f:
            yaml.safe_dump(doc, f)
        os.chmod(self.config, 0o644)
        with open(self.config, "rb") as f:
            return f.read()

    def start(self, env=None):
        self.terminal = Terminal(self.config, env or {})
        return self.terminal

    def connect_as_superuser(self, t, wrong_password_first=False, login=None):
        """Step 1 of the dialogue: Enter for the host and port defaults from the file."""
        user, password = login or (PG["user"], PG["password"])
        t.expect("主机地址")
        t.send("")
        t.expect(f"使用默认值: {PG['host']}")
        t.expect("端口号")
        t.send("")
        t.expect(f"使用默认值: {PG['port']}")
        t.expect("超级用户")
        t.send(user)
        t.expect("超级用户密码: ")
        self.assertFalse(t.echo_on(), "echo is off while the password is typed")
        if wrong_password_first:
            t.send("wrong-" + password)
            t.expect("【原因】密码错误")
            t.expect("是否重新输入密码？(yes/no) [yes]: ")
            t.send("")
            t.expect("超级用户密码: ")
            self.assertFalse(t.echo_on())
        t.send(password)
        t.expect("✓ PostgreSQL 连接成功！")

    def name_database_and_role(self, t, database, role):
        t.expect("数据库名")
        t.send(database)
        t.expect("应用用户")
        t.send(role)
        t.expect("应用密码 [自动生成]: ")

    def test_dialogue_creates_role_and_database_and_the_server_serves(self):
        before = yaml.safe_load(self.write_config())
        database, role = unique("wiz_db_"), unique("wiz_role_")
        self.created += [("database", database), ("role", role)]
        admin_password = "Admin-" + secrets.token_hex(6)

        t = self.start({"LANG": "C.UTF-8"})
        t.expect("MFA 平台 - 首次启动向导")
        self.connect_as_superuser(t)
        # A name with a space is refused before any SQL is sent, and asked again.
        t.expect("数据库名")
        t.send("bad name")
        t.expect("数据库名无效")
        self.name_database_and_role(t, database, role)
        t.expect("超级管理员初始密码: ")
        self.assertFalse(t.echo_on())
        t.send(admin_password)
        t.expect("再次输入超级管理员初始密码: ")
        t.send(admin_password)
        t.expect("请输入: ")
        t.send("yes")
        t.expect("数据库初始化完成", 120)
        t.expect("HTTP server listening", 90)
        self.assertTrue(t.echo_on())

        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=10) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(json.load(r)["status"], "ok")
        # The administrator's password is the one typed into the hidden prompt.
        login = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/api/v1/login", method="POST",
            data=json.dumps({"username": "admin", "password": admin_password}).encode(),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(login, timeout=30) as r:
            self.assertEqual(r.status, 200)

        # The configuration: private, the new connection, every other key kept.
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
        with open(self.config) as f:
            after = yaml.safe_load(f)
        db = after["database"]
        self.assertEqual((db["name"], db["user"]), (database, role))
        self.assertEqual((db["host"], str(db["port"])), (PG["host"], PG["port"]))
        self.assertEqual(len(db["password"]), 32)
        for section in ("jwt", "encrypt", "totp", "log", "server"):
            self.assertEqual(after[section], before[section], section)
        self.assertEqual(os.listdir(self.dir.name), ["server.yaml"], "no temporary file is left")

        # The new role logs in with the saved password and owns the data; the server stored a
        # SCRAM verifier, never the clear text.
        self.assertEqual(psql("SELECT count(*) FROM users WHERE role = 'super_admin'", database,
                              role, db["password"]), "1")
        self.assertEqual(psql("SELECT count(*) FROM country_dictionaries", database, role,
                              db["password"]), "249")
        self.assertEqual(psql("SELECT pg_get_userbyid(datdba) FROM pg_database "
                              f"WHERE datname = '{database}'"), role)
        self.assertTrue(psql(f"SELECT rolpassword FROM pg_authid WHERE rolname = '{role}'")
                        .startswith("SCRAM-SHA-256$"))
        # Hidden input is never echoed; the generated password is shown masked only.
        for secret in (PG["password"], admin_password, db["password"]):
            self.assertNotIn(secret, t.transcript)
        self.assertIn(db["password"][:2] + "•" * 32, t.transcript)

        t.proc.send_signal(signal.SIGTERM)
        self.assertEqual(t.wait(15), 0)

    def test_existing_role_or_database_or_no_permission_stops_before_anything_is_created(self):
        cases = [
            # (what exists beforehand, wrong superuser password first, expected message)
            ("database", True, "数据库 {database} 已存在"),
            ("role", False, "用户 {role} 已存在"),
            # An ordinary login role instead of a superuser.
            ("weak login", False, "权限不足。当前用户 {weak} 没有创建用户和数据库的权限"),
        ]
        for existing, wrong_first, message in cases:
            with self.subTest(existing=existing):
                original = self.write_config()
                database, role = unique("wiz_db_"), unique("wiz_role_")
                self.created += [("database", database), ("role", role)]
                login = None
                if existing == "database":
                    psql(f'CREATE DATABASE "{database}"')
                    psql("CREATE TABLE marker (id int)", database)
                elif existing == "role":
                    psql(f"CREATE ROLE \"{role}\" LOGIN PASSWORD 'Old-Pass-1'")
                else:
                    login = (unique("wiz_weak_"), "Weak-Pass-1")
                    self.created.append(("role", login[0]))
                    psql(f"CREATE ROLE \"{login[0]}\" LOGIN PASSWORD '{login[1]}'")

                t = self.start({"INITIAL_ADMIN_PASSWORD": "Admin-Env-Pass-1"})
                self.connect_as_superuser(t, wrong_password_first=wrong_first, login=login)
                self.name_database_and_role(t, database, role)
                t.expect("使用环境变量 INITIAL_ADMIN_PASSWORD")
                t.expect("请输入: ")
                t.send("y")
                t.expect(message.format(database=database, role=role, weak=login and login[0]))
                self.assertEqual(t.wait(30), 1)
                self.assertIn('"msg":"database initialization failed"', t.transcript)
                t.close()
                self.terminal = None

                with open(self.config, "rb") as f:
                    self.assertEqual(f.read(), original, "the configuration is untouched")
                if existing == "database":
                    self.assertFalse(exists("role", role), "no role is created")
                    self.assertEqual(psql("SELECT count(*) FROM marker", database), "0")
                elif existing == "role":
                    self.assertFalse(exists("database", database), "no database is created")
                    self.assertEqual(psql("SELECT 1", "postgres", role, "Old-Pass-1"), "1")
                else:
                    self.assertFalse(exists("role", role) or exists("database", database))

    def test_ctrl_c_during_a_hidden_prompt_restores_the_terminal_and_writes_nothing(self):
        # No configuration file: the secrets and the unreachable database come from the
        # environment, and no file may appear.
        database, role = unique("wiz_db_"), unique("wiz_role_")
        self.created += [("database", database), ("role", role)]
        t = self.start({
            "DB_HOST": PG["host"], "DB_PORT": PG["port"], "DB_NAME": unique("absent_"),
            "DB_USER": unique("nobody_"), "JWT_SECRET": "wizard-test-jwt-secret-0123456789",
            "ENCRYPT_KEY": "0123456789abcdef0123456789abcdef", "LOG_LEVEL": "info",
        })
        self.connect_as_superuser(t)
        self.name_database_and_role(t, database, role)
        t.expect("超级管理员初始密码: ")
        t.send("typed-before-ctrl-c")
        t.expect("再次输入超级管理员初始密码: ")
        self.assertFalse(t.echo_on())
        t.interrupt()
        t.expect("初始化已中断")
        self.assertEqual(t.wait(15), 1)
        self.assertTrue(t.echo_on(), "echo is back on after the interruption")
        self.assertEqual(os.listdir(self.dir.name), [])
        self.assertFalse(exists("role", role))
        self.assertFalse(exists("database", database))

    def test_answering_no_at_the_confirmation_ends_with_status_zero(self):
        original = self.write_config()
        database, role = unique("wiz_db_"), unique("wiz_role_")
        self.created += [("database", database), ("role", role)]
        t = self.start({"INITIAL_ADMIN_PASSWORD": "Admin-Env-Pass-1"})
        self.connect_as_superuser(t)
        self.name_database_and_role(t, database, role)
        t.expect("请输入: ")
        t.send("")
        t.expect("初始化已取消，程序退出")
        self.assertEqual(t.wait(15), 0)
        with open(self.config, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertFalse(exists("role", role))


if __name__ == "__main__":
    if not PG["port"]:
        if os.environ.get("KORVANE_REQUIRE_PG"):
            sys.exit("KORVANE_REQUIRE_PG is set but no test cluster is configured")
        print("no PostgreSQL test cluster (run through scripts/test)")
        sys.exit(77)
    unittest.main(verbosity=2)
