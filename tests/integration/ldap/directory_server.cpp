/*
 * Runs a private slapd for LDAP integration tests. The constructor makes a temp directory and uses
 * the openssl command line to create a CA and a server certificate for 127.0.0.1. It then writes a
 * schema, slapd.conf and seed LDIF, loads them offline with slapadd, and starts slapd on two free
 * loopback ports, one plain and one TLS, waiting until both accept. Modify applies LDIF changes as
 * the manager through ldapmodify while the server runs. The destructor stops slapd with SIGTERM
 * and deletes the directory.
 */
#include "integration/ldap/directory_server.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace korvane::testing {

namespace {

constexpr const char* kManagerDN = "cn=manager,dc=example,dc=test";
constexpr const char* kManagerPassword = "manager-secret";

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs a tool to completion; its output when it fails.
std::string Run(std::vector<std::string> argv) {
  Process p(std::move(argv));
  auto st = p.Wait(std::chrono::seconds(30));
  if (st && *st == 0) return "";
  return "exit " + (st ? std::to_string(*st) : std::string("timeout")) + ": " + p.Stdout() +
         p.Stderr();
}

void MustRun(std::vector<std::string> argv) {
  // The program path is copied before argv is moved into Run, so the error message can still name
  // it.
  const std::string what = argv.front();
  if (auto err = Run(std::move(argv)); !err.empty()) {
    throw std::runtime_error(what + " failed: " + err);
  }
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Builds one LDIF entry under kPeople, ending in the blank line that separates LDIF records.
// login_name adds sAMAccountName, mail and mobile. For n=3 that gives uid=u3, cn "User 3", sn S3
// and mobile 13800000003.
std::string Person(int n, bool login_name) {
  const std::string id = "u" + std::to_string(n);
  std::string e = "dn: uid=" + id + "," + DirectoryServer::kPeople +
                  "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\nuid: " + id +
                  "\ncn: User " + std::to_string(n) + "\nsn: S" + std::to_string(n) + "\n";
  if (login_name) {
    e += "sAMAccountName: " + id + "\nmail: " + id + "@example.test\nmobile: 1380000000" +
         std::to_string(n) + "\n";
  }
  // Only u1 gets a displayName.
  if (n == 1) e += "displayName: Alice Example\n";
  return e + "\n";
}

}  // namespace

DirectoryServer::DirectoryServer() {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the unique directory it created.
  char tmpl[] = "/tmp/korvane-slapd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directory(dir_ + "/db");
  const std::string d = dir_ + "/";

  // A CA and a server certificate that names only 127.0.0.1.
  MustRun({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem",
           "-days", "1", "-subj", "/CN=Directory Test CA"});
  MustRun({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", d + "server.key", "-out", d + "server.csr", "-subj",
           "/CN=directory test"});
  Write(d + "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  MustRun({"/usr/bin/openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem",
           "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "1",
           "-extfile", d + "ext.cnf"});

  Write(d + "login.schema",
        "attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'sAMAccountName'\n"
        "  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch\n"
        "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
        "objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'directoryAccount' SUP top AUXILIARY\n"
        "  MAY ( sAMAccountName ) )\n");
  // The limit applies to the service account (not the manager); paged searches may go on past
  // it, as directories commonly allow.
  Write(d + "slapd.conf",
        "include /etc/ldap/schema/core.schema\n"
        "include /etc/ldap/schema/cosine.schema\n"
        "include /etc/ldap/schema/inetorgperson.schema\n"
        "include " +
            d +
            "login.schema\n"
            "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
            "pidfile " +
            d +
            "slapd.pid\n"
            "TLSCACertificateFile " +
            d +
            "ca.pem\n"
            "TLSCertificateFile " +
            d +
            "server.pem\n"
            "TLSCertificateKeyFile " +
            d +
            "server.key\n"
            "sizelimit size.soft=" +
            std::to_string(kSizeLimit) + " size.hard=" + std::to_string(kSizeLimit) +
            " size.prtotal=unlimited\n"
            "database mdb\nmaxsize 16777216\n"
            "suffix \"" +
            kBase +
            "\"\n"
            "rootdn \"" +
            kManagerDN + "\"\nrootpw " + kManagerPassword +
            "\n"
            "directory " +
            d +
            "db\n"
            "access to attrs=userPassword by self auth by anonymous auth by * none\n"
            "access to * by users read by * none\n");
  // The seed data holds the base entry, the people unit and the service account with its password,
  // followed by the people.
  std::string ldif = std::string("dn: ") + kBase +
                     "\nobjectClass: dcObject\nobjectClass: organization\no: Example\n"
                     "dc: example\n\n"
                     "dn: " +
                     kPeople +
                     "\nobjectClass: organizationalUnit\nou: people\n\n"
                     "dn: " +
                     kServiceDN +
                     "\nobjectClass: person\nobjectClass: simpleSecurityObject\ncn: sync\n"
                     "sn: sync\nuserPassword: " +
                     kServicePassword + "\n\n";
  // Entries u1 to u6 have login names and u7 has none, so kPeople holds seven people.
  for (int n = 1; n <= 6; ++n) ldif += Person(n, true);
  ldif += Person(7, false);
  Write(d + "data.ldif", ldif);
  // slapadd writes straight into the db directory before slapd starts.
  MustRun({"/usr/sbin/slapadd", "-f", d + "slapd.conf", "-l", d + "data.ldif"});

  // Draws the ldaps port again until it differs from the plain port.
  ldap_port_ = FreePort();
  do ldaps_port_ = FreePort();
  while (ldaps_port_ == ldap_port_);
  // "-d 0" keeps slapd in the foreground, so Process owns the daemon itself; -h lists both URLs.
  slapd_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/slapd", "-d", "0", "-f", d + "slapd.conf", "-h",
                               "ldap://127.0.0.1:" + std::to_string(ldap_port_) +
                                   "/ ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/"});
  // Polls every 50 ms. It throws with slapd's stderr if slapd exits or 10 seconds pass first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(Accepts(ldap_port_) && Accepts(ldaps_port_))) {
    if (std::chrono::steady_clock::now() > deadline || !slapd_->Running()) {
      throw std::runtime_error("slapd did not start: " + slapd_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DirectoryServer::~DirectoryServer() {
  if (slapd_) {
    slapd_->Signal(SIGTERM);
    (void)slapd_->Wait(std::chrono::seconds(5));
    slapd_.reset();
  }
  // Passing an error_code keeps remove_all from throwing inside the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Each call overwrites the same change.ldif file. It returns "" on success, or the error text
// described for Run.
std::string DirectoryServer::Modify(const std::string& ldif) const {
  const std::string path = dir_ + "/change.ldif";
  Write(path, ldif);
  return Run({"/usr/bin/ldapmodify", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port_),
              "-D", kManagerDN, "-w", kManagerPassword, "-f", path});
}

}  // namespace korvane::testing
