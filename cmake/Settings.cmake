# Build-time settings, compiled into one generated header (vantelo/settings.h).
set(VANTELO_SITE "https://www.vantelo.example" CACHE STRING "Vendor site base (HTTPS origin, no trailing slash)")
set(VANTELO_ADDRESS_PROBE "8.8.8.8" CACHE STRING "Public IPv4 address used to find the outgoing interface")
set(VANTELO_PUBLIC_IP_SERVICES "https://api.ipify.org;https://ifconfig.me/ip;https://icanhazip.com"
    CACHE STRING "Three public-address echo services, in order")
set(VANTELO_SHARE_URL "https://wa.me/" CACHE STRING "Messenger web share address")
set(VANTELO_TUNNEL_DOMAIN "trycloudflare.com" CACHE STRING "Quick-tunnel domain")
set(VANTELO_SHORT_SITE "vantelo.example" CACHE STRING "The site's short address")

list(LENGTH VANTELO_PUBLIC_IP_SERVICES _n)
if(NOT _n EQUAL 3)
  message(FATAL_ERROR "VANTELO_PUBLIC_IP_SERVICES must list exactly three addresses")
endif()
list(GET VANTELO_PUBLIC_IP_SERVICES 0 VANTELO_PUBLIC_IP_1)
list(GET VANTELO_PUBLIC_IP_SERVICES 1 VANTELO_PUBLIC_IP_2)
list(GET VANTELO_PUBLIC_IP_SERVICES 2 VANTELO_PUBLIC_IP_3)
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${CMAKE_BINARY_DIR}/generated/vantelo/settings.h @ONLY)
