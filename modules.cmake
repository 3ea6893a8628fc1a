# Every extension module of the project, one line each.
velka_module(velka_pro/_toolkit.cpp)

if(VELKA_TEST_MODULES)
  velka_module(tests/core/toolkit_probe.cpp)
endif()
