// Export macro of the utility library (orb_conf_wqutilc).
#ifndef WQ_EXPORT_H
#define WQ_EXPORT_H

#if defined(_WIN32)
#  if defined(ORB_CONF_WQUTILC_BUILD)
#    define WQUTIL_API __declspec(dllexport)
#  else
#    define WQUTIL_API __declspec(dllimport)
#  endif
#else
#  define WQUTIL_API __attribute__((visibility("default")))
#endif

#endif
