# Second-factor checks of the api component: TOTP, WebAuthn and the CBOR
# decoder WebAuthn needs. Included from src/api/CMakeLists.txt, which adds
#   ${MAVLET_API_AUTHCORE_SOURCES} to the component's SOURCES and
#   ${MAVLET_API_AUTHCORE_DEPS} to its DEPS.
set(MAVLET_API_AUTHCORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/totp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webauthn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cbor.cpp)
set(MAVLET_API_AUTHCORE_DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json)
