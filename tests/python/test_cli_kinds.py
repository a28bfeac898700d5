"""ref, keypair, totp and code on the real command: what they write is read
back by the module and by independent code (cryptography, hmac), and what
they refuse leaves the vault as it was."""

import base64
import hashlib
import hmac
import struct
import time

import pytest

from test_cli import module_session, pexpect_eof, spawn, tarnel
from vaultkit import audit_pairs, keypair, literal, totp

RFC_SEED = b"12345678901234567890"
RFC_BASE32 = base64.b32encode(RFC_SEED).decode()


def hotp(seed: bytes, counter: int, algorithm: str, digits: int) -> str:
    mac = hmac.new(seed, struct.pack(">Q", counter), getattr(hashlib, algorithm)).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


# --- ref ----------------------------------------------------------------------------

def test_ref_makes_a_reference_the_module_lists_and_never_reveals(vault):
    done = tarnel(vault.root, "ref", "secret:dev/app/db", "aws-sm://us-east-1/team/db", "--project", "web",
                  "--description", "the team database")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ref dev/app/db (medium, \u2192 aws-sm://us-east-1/team/db)\n".encode()
    view = module_session(vault.root).status("secret:dev/app/db", project="web")
    assert (view["mode"], view["reference"], view["origin"]) == (
        "reference", "aws-sm://us-east-1/team/db", "project:web")
    assert vault.read("dev/app/db", project="web")["description"] == "the team database"
    assert audit_pairs(vault) == [("create", "created")]
    assert vault.audit()[0]["origin"] == "human"


@pytest.mark.parametrize(("uri", "detail"), [
    ("azure-kv://-vault/s", "has a vault name starting with `-`"),
    ("aws-sm://US-EAST-1/s", "has an invalid character in the region"),
    ("gcp-sm://project/s", "no provider registered for reference scheme `gcp-sm`"),
    ("azure-kv:/vault/s", "is malformed"),
])
def test_ref_refuses_a_uri_the_providers_cannot_parse(vault, uri, detail):
    done = tarnel(vault.root, "ref", "secret:dev/app/db", uri)
    assert done.returncode == 1
    assert done.stderr.startswith(b"tarnel: provider error: ") and detail.encode() in done.stderr
    assert vault.read("dev/app/db") is None and vault.audit() == []


# --- keypair ------------------------------------------------------------------------

def test_keypair_texts_are_what_openssh_and_cryptography_read(vault, tmp_path):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    from cryptography.hazmat.primitives.serialization import (
        Encoding, PublicFormat, load_ssh_private_key, load_ssh_public_key)

    done = tarnel(vault.root, "keypair", "secret:dev/deploy/ssh", "--comment", "ci@example")
    assert done.returncode == 0, done.stderr
    line = done.stdout.decode()
    assert line.startswith("ssh-ed25519 AAAA") and line.endswith(" ci@example\n") and line.count("\n") == 1
    record = vault.read("dev/deploy/ssh")
    private_text = bytes(record["private"])
    assert record["public"] == line.rstrip("\n") and record["algorithm"] == "ed25519"
    assert private_text.startswith(b"-----BEGIN OPENSSH PRIVATE KEY-----\n")
    assert private_text.endswith(b"-----END OPENSSH PRIVATE KEY-----\n")
    assert private_text not in done.stdout + done.stderr

    private = load_ssh_private_key(private_text, password=None)
    public = load_ssh_public_key(line.encode())
    assert isinstance(private, Ed25519PrivateKey) and isinstance(public, Ed25519PublicKey)
    public.verify(private.sign(b"deploy"), b"deploy")
    raw = (Encoding.Raw, PublicFormat.Raw)
    assert private.public_key().public_bytes(*raw) == public.public_bytes(*raw)
    assert public.public_bytes(Encoding.OpenSSH, PublicFormat.OpenSSH).decode() == line.split(" ci@")[0]

    view = module_session(vault.root).status("secret:dev/deploy/ssh")
    assert view["mode"] == "keypair:ed25519"
    assert audit_pairs(vault) == [("create", "generated")]

    # The halves the resolver hands a child are exactly the stored texts.
    script = f'printf %s "$PUB" > "{tmp_path}/pub"; printf %s "$PRIV" > "{tmp_path}/priv"; printf %s "$BARE" > "{tmp_path}/bare"'
    result = module_session(vault.root).inject_run(
        "PUB=secret:dev/deploy/ssh#public\nPRIV=secret:dev/deploy/ssh#private\nBARE=secret:dev/deploy/ssh\n",
        "dev", "/bin/sh", ["-c", script])
    assert result["status"] == 0, result
    assert (tmp_path / "pub").read_text() == record["public"]
    assert (tmp_path / "bare").read_text() == record["public"]
    assert (tmp_path / "priv").read_bytes() == private_text

    # Without --comment the coordinate names the key; prod is born high.
    prod = tarnel(vault.root, "keypair", "secret:prod/deploy/ssh", "--sensitivity", "low")
    assert prod.stdout.endswith(b" prod/deploy/ssh\n") and vault.read("prod/deploy/ssh")["sensitivity"] == "high"


# --- totp and code ------------------------------------------------------------------

@pytest.mark.parametrize(("enrolment", "args", "algorithm", "digits", "period"), [
    (" ".join(RFC_BASE32[i:i + 4] for i in range(0, 32, 4)).lower() + "\n", [], "sha1", 6, 30),
    (RFC_BASE32.rstrip("="), ["--algorithm", "SHA512", "--digits", "8", "--period", "60"], "sha512", 8, 60),
    (f"otpauth://totp/ACME:alice?secret={RFC_BASE32}&issuer=ACME&algorithm=SHA256&digits=7&period=45\n", [],
     "sha256", 7, 45),
])
def test_totp_enrols_and_code_matches_an_independent_computation(vault, enrolment, args, algorithm, digits,
                                                                  period):
    done = tarnel(vault.root, "totp", "secret:dev/app/otp", *args, input=enrolment.encode())
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"totp dev/app/otp (medium, totp:{algorithm})\n".encode()
    record = vault.read("dev/app/otp")
    assert (bytes(record["seed"]), record["algorithm"], record["digits"], record["period"]) == (
        RFC_SEED, algorithm, digits, period)
    assert RFC_BASE32.encode() not in done.stdout + done.stderr + vault.audit_bytes()

    before = int(time.time())
    code = tarnel(vault.root, "code", "secret:dev/app/otp")
    after = int(time.time())
    assert code.returncode == 0, code.stderr
    # The run may cross a step boundary: any step it overlapped is right.
    expected = {hotp(RFC_SEED, step, algorithm, digits) for step in range(before // period, after // period + 1)}
    assert code.stdout.decode().rstrip("\n") in expected and code.stdout.endswith(b"\n")
    assert audit_pairs(vault) == [("create", "created"), ("access", "code-derived")]


@pytest.mark.parametrize(("enrolment", "args", "detail"), [
    (f"otpauth://hotp/x?secret={RFC_BASE32}&counter=0", [], "counter-based"),
    ("otpauth://totp/x?issuer=ACME", [], "no `secret` parameter"),
    (f"otpauth://totp/x?secret={RFC_BASE32}", ["--digits", "8"], "cannot be given beside it"),
    (RFC_BASE32, ["--period", "0"], "period must be 1 to 255 seconds, not 0"),
    (RFC_BASE32[:-1] + "1", [], "not base32"),
])
def test_totp_refuses_what_it_cannot_use_without_echoing_the_seed(vault, enrolment, args, detail):
    done = tarnel(vault.root, "totp", "secret:dev/app/otp", *args, input=enrolment.encode())
    assert done.returncode == 1
    assert done.stderr.startswith(b"tarnel: totp operation failed: ") and detail.encode() in done.stderr
    assert RFC_BASE32[:16].encode() not in done.stderr
    assert vault.read("dev/app/otp") is None and vault.audit() == []


def test_code_refuses_what_is_not_an_enrolment_and_high_ones_unattended(vault):
    vault.write(literal("dev/app/token", b"v"))
    vault.write(totp("dev/app/guarded", RFC_SEED, sensitivity="high"))
    done = tarnel(vault.root, "code", "secret:dev/app/token")
    assert (done.returncode, done.stderr) == (1, b"tarnel: `secret:dev/app/token` is a literal, not a TOTP enrollment\n")
    assert tarnel(vault.root, "code", "secret:dev/app/none").returncode == 3
    guarded = tarnel(vault.root, "code", "secret:dev/app/guarded")
    assert guarded.returncode == 4 and guarded.stdout == b""
    assert audit_pairs(vault) == []


# --- what the kinds protect -----------------------------------------------------------

def test_get_of_a_keypair_or_totp_is_refused_with_the_modules_text(vault):
    import tarnel_ffi
    vault.write(keypair("dev/app/ssh", "ssh-ed25519 AAAA", private=b"priv", sensitivity="low"))
    vault.write(totp("dev/app/otp", RFC_SEED, sensitivity="low"))
    session = module_session(vault.root)
    for path in ("dev/app/ssh", "dev/app/otp"):
        with pytest.raises(tarnel_ffi.TarnelDenied) as refused:
            session.reveal(f"secret:{path}")
        done = tarnel(vault.root, "get", f"secret:{path}")
        assert (done.returncode, done.stdout) == (4, b"")
        assert done.stderr == f"tarnel: {refused.value}\n".encode()


def test_a_keypair_or_enrolment_is_not_overwritten_by_any_kind(vault):
    vault.write(keypair("dev/app/ssh", "ssh-ed25519 AAAA", private=b"priv"))
    vault.write(totp("dev/app/otp", RFC_SEED))
    files = {path: vault.path_of(path).read_bytes() for path in ("dev/app/ssh", "dev/app/otp")}
    for path, what in (("dev/app/ssh", "a keypair"), ("dev/app/otp", "a TOTP enrollment")):
        for command, args, piped in (("ref", ["azure-kv://v/s"], b""), ("keypair", [], b""),
                                     ("totp", [], RFC_BASE32.encode()), ("set", [], b"v")):
            done = tarnel(vault.root, command, f"secret:{path}", *args, input=piped)
            assert done.returncode == 1, (path, command)
            assert done.stderr == (f"tarnel: `secret:{path}` is {what}; it cannot be overwritten with "
                                   f"`{command}`\n").encode()
    assert {path: vault.path_of(path).read_bytes() for path in files} == files
    assert vault.audit() == []


# --- on a terminal --------------------------------------------------------------------

def test_totp_on_a_terminal_asks_for_the_seed_without_echo_and_code_confirms_high(vault):
    child = spawn(vault.root, "totp", "secret:dev/app/otp", "--sensitivity", "high")
    child.expect("TOTP seed or otpauth URI for secret:dev/app/otp: ")
    child.sendline(RFC_BASE32)
    child.expect(pexpect_eof())
    child.close()
    assert child.exitstatus == 0 and RFC_BASE32.encode() not in child.before
    assert bytes(vault.read("dev/app/otp")["seed"]) == RFC_SEED

    for answer, status in (("no", 4), ("yes", 0)):
        child = spawn(vault.root, "code", "secret:dev/app/otp")
        child.expect("Type yes to approve: ")
        child.sendline(answer)
        child.expect(pexpect_eof())
        child.close()
        assert child.exitstatus == status
    assert audit_pairs(vault)[1:] == [("deny", "denied-code"), ("approve", "approved-code"),
                                      ("access", "code-derived")]
