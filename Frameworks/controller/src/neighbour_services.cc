/*
 * Keeps each maker in a function-local static, built on first use, so that one can be installed
 * even during static initialisation.
 */
#include <controller/neighbour_services.h>

namespace ks {

namespace {

scripts_maker_t& scripts_slot()
{
  static scripts_maker_t maker;
  return maker;
}

ldap_maker_t& ldap_slot()
{
  static ldap_maker_t maker;
  return maker;
}

} // namespace

scripts_maker_t set_scripts_maker(scripts_maker_t maker)
{
  // After the swap the parameter holds the former maker, empty on the first call.
  std::swap(scripts_slot(), maker);
  return maker;
}

ldap_maker_t set_ldap_maker(ldap_maker_t maker)
{
  std::swap(ldap_slot(), maker);
  return maker;
}

scripts_maker_t const& scripts_maker()
{
  return scripts_slot();
}

ldap_maker_t const& ldap_maker()
{
  return ldap_slot();
}

} // namespace ks
