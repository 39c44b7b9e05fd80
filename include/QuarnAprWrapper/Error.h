// QuarnAprWrapper/Error.h - CAprError, the base of the library's exceptions
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_ERROR_H
#define QUARNAPRWRAPPER_ERROR_H

#include "Config.h"

#include <apr_errno.h>

#include <exception>

// CAprError: the base of every exception type of the library (each class's
// CInitError and CAprLock::CLockTypeUnsupport), so that a program can catch
// them all as one, or as std::exception, and print them:
//
//     try { CAprMmap map(pszName, nSize, CAprMmap::MODE_READONLY); ... }
//     catch (const CAprError& e) { std::fprintf(stderr, "%s\n", e.what()); }
//
// what() answers APR's text for the status (apr_strerror, without the white
// space that ends some Windows system messages) and the status number, for
// instance "No such file or directory (APR status 2)"; the error
// of a child process's start puts the program's name (or the file's that
// could not be opened) before it, "/no/such/prog: No such file or directory
// (APR status 2)" (see CAprProcess). A status
// of 0, which the library throws for an operation refused before any APR
// call (a lock without APR object, a map without a file name), reads
// "refused before any APR call (APR status 0)". A type whose status is no
// APR error answers a fixed text instead: CAprLock::CLockTypeUnsupport and
// CAprUuid::CInitError. Status() answers the status given at construction;
// the derived types keep it in their m_nStatus field as well, where a catcher
// of the derived type reads it as before.
//
// The text is made by the constructor and kept inside the object, at most 127
// characters (a longer one is cut, the status number kept): copying allocates
// nothing and throws nothing. Neither making one nor what() needs the library
// up. The class and the derived types are exported with their type
// information, so a catch in the program matches what the library throws.
// Threads: what() and Status() only read and may run on several threads
// at once.
class QUARNAPR_API CAprError : public std::exception {
public:
    // what() is APR's text for nStatus with the number, as above.
    explicit CAprError(apr_status_t nStatus);
    // what() is pszText (cut to 127 characters); a null pszText counts as
    // none given, as in the form above.
    CAprError(apr_status_t nStatus, const char* pszText);
    ~CAprError() override;

    const char* what() const noexcept override;
    apr_status_t Status() const noexcept { return m_nErrorStatus; }

private:
    apr_status_t m_nErrorStatus;
    char m_szWhat[128];
};

#endif  // QUARNAPRWRAPPER_ERROR_H
