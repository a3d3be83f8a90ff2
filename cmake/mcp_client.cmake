# The MCP client of the tests and benchmarks: the SDK's Node package,
# installed with npm from the committed lockfile into <build>/mcp-client,
# beside the script that drives it. Sets DZ_NODE and DZ_MCP_CLIENT (the
# script); without node and npm the target is missing and the tests that
# need the client say so.
include_guard(GLOBAL)
find_program(DZ_NODE node)
find_program(DZ_NPM npm)
set(src ${PROJECT_SOURCE_DIR}/internal/cli/testing/mcp_client)
set(dir ${CMAKE_BINARY_DIR}/mcp-client)
set(DZ_MCP_CLIENT ${dir}/sdk_client.mjs)
file(MAKE_DIRECTORY ${dir})
if(DZ_NODE AND DZ_NPM)
  add_custom_command(
    OUTPUT ${dir}/node_modules/.installed
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/package.json ${src}/package-lock.json ${dir}
    COMMAND ${DZ_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/node_modules/.installed
    WORKING_DIRECTORY ${dir}
    DEPENDS ${src}/package.json ${src}/package-lock.json
    COMMENT "Installing the MCP client SDK from the npm registry"
    VERBATIM)
  add_custom_command(
    OUTPUT ${DZ_MCP_CLIENT}
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/sdk_client.mjs ${DZ_MCP_CLIENT}
    DEPENDS ${src}/sdk_client.mjs ${dir}/node_modules/.installed
    VERBATIM)
  add_custom_target(mcp_sdk_client ALL DEPENDS ${dir}/node_modules/.installed ${DZ_MCP_CLIENT})
else()
  set(DZ_NODE "")
endif()
