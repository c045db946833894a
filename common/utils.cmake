# The shared helpers and log targets of tw_common; kept in their own file so
# the bus sources and these grow apart without touching each other's lines.
target_sources(tw_common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_throttle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base58.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/custom_log.cpp)
target_link_libraries(tw_common PUBLIC tw_resources PRIVATE tw::mbedtls)
