"""A throw-away certificate authority, server and client certificates made with the openssl CLI,
for tests of TLS connections. Clients trust the CA through SSL_CERT_FILE or --cafile."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory, name="ca"):
    """Writes <name>.key and <name>.pem into `directory`; returns the path of <name>.pem."""
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
             f"{name}.pem", "-days", "2", "-subj", f"/CN=zarn test {name}", cwd=directory)
    return os.path.join(directory, f"{name}.pem")


def _signed_cert(directory, name, extensions, ca):
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
             f"{name}.csr", "-subj", f"/CN={name}", cwd=directory)
    ext = os.path.join(directory, f"{name}.ext")
    with open(ext, "w") as f:
        f.write(extensions)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", ext,
             cwd=directory)
    return os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.key")


def make_server_cert(directory, name, san, ca="ca"):
    """A key and certificate signed by the CA <ca> of `directory` for the subjectAltName `san`
    (such as "DNS:localhost,IP:127.0.0.1"); returns (cert path, key path)."""
    return _signed_cert(directory, name, f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n", ca)


def make_client_cert(directory, name, ca="ca"):
    """A key and certificate for a client, signed by the CA <ca> of `directory`; returns
    (cert path, key path)."""
    return _signed_cert(directory, name,
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", ca)
