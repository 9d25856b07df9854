#pragma once
// A throwaway directory server for the tests: slapd with an mdb database in a temporary folder,
// the core, cosine and inetOrgPerson schemas plus a log-in name attribute of its own, a size
// limit below the number of people, and plain LDAP, StartTLS and LDAP over TLS on loopback
// with a certificate from a test CA made with the openssl CLI. Stopped and removed on
// destruction.
#include "support/process.hpp"

#include <memory>
#include <string>

namespace korvane::testing {

class DirectoryServer {
 public:
  static constexpr const char* kBase = "dc=example,dc=test";
  static constexpr const char* kPeople = "ou=people,dc=example,dc=test";
  static constexpr const char* kServiceDN = "cn=sync,dc=example,dc=test";
  static constexpr const char* kServicePassword = "sync-secret";
  static constexpr int kSizeLimit = 3;
  // People entries under kPeople: u1..u6 with a log-in name, one without.
  static constexpr int kPeopleCount = 7;

  DirectoryServer();
  ~DirectoryServer();

  int ldap_port() const { return ldap_port_; }
  int ldaps_port() const { return ldaps_port_; }
  // The test CA's certificate (PEM).
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // Applies an LDIF change with ldapmodify as the directory's manager; the tool's output on
  // failure.
  std::string Modify(const std::string& ldif) const;

 private:
  std::string dir_;
  int ldap_port_ = 0, ldaps_port_ = 0;
  std::unique_ptr<Process> slapd_;
};

}  // namespace korvane::testing
