/*
 * Turns a 64-bit result code into the spelling of its own constant, for the VT_E_INET and
 * VT_W_INET codes listed here. A single switch does the work, with no table to set up and no
 * shared state, so calls may come in any order and from any thread. The text returned is a string
 * literal: it lives as long as the program and must not be freed.
 */
#include "VTResultCodes.h"

// A code without a case gives a null pointer, so a caller tests the result before printing it. A
// new code needs its own case here, or it falls to that null.
const char* VTResultCodeName(uint64_t code) {
    switch (code) {
        case VT_E_INET_CONNECT: return "VT_E_INET_CONNECT";
        case VT_E_INET_DISCONNECT: return "VT_E_INET_DISCONNECT";
        case VT_E_INET_DIRECTORY: return "VT_E_INET_DIRECTORY";
        case VT_E_INET_UPLOAD: return "VT_E_INET_UPLOAD";
        case VT_E_INET_DOWNLOAD: return "VT_E_INET_DOWNLOAD";
        case VT_E_INET_CREATEDIR: return "VT_E_INET_CREATEDIR";
        case VT_E_INET_RMDIR: return "VT_E_INET_RMDIR";
        case VT_E_INET_DELETEFILE: return "VT_E_INET_DELETEFILE";
        case VT_E_INET_RENAME: return "VT_E_INET_RENAME";
        case VT_E_INET_GETPROP: return "VT_E_INET_GETPROP";
        case VT_E_INET_SETPROP: return "VT_E_INET_SETPROP";
        case VT_E_INET_EXCHANGEDATA: return "VT_E_INET_EXCHANGEDATA";
        case VT_E_INET_SETEXATTR: return "VT_E_INET_SETEXATTR";
        case VT_E_INET_CWD: return "VT_E_INET_CWD";
        case VT_E_INET_BUSY: return "VT_E_INET_BUSY";
        case VT_E_INET_SUBMIT: return "VT_E_INET_SUBMIT";
        case VT_E_INET_DELXATTR: return "VT_E_INET_DELXATTR";
        case VT_E_INET_OTHER: return "VT_E_INET_OTHER";
        case VT_W_INET_LOGONFAILED: return "VT_W_INET_LOGONFAILED";
        case VT_W_INET_CREATEDIR_FAILED: return "VT_W_INET_CREATEDIR_FAILED";
        case VT_W_INET_RMDIR_FAILED: return "VT_W_INET_RMDIR_FAILED";
        case VT_W_INET_UPLOAD_FAILED: return "VT_W_INET_UPLOAD_FAILED";
        case VT_W_INET_DOWNLOAD_FAILED: return "VT_W_INET_DOWNLOAD_FAILED";
        case VT_W_INET_DELETE_FAILED: return "VT_W_INET_DELETE_FAILED";
        case VT_W_INET_RENAME_FAILED: return "VT_W_INET_RENAME_FAILED";
        case VT_W_INET_DIR_FAILED: return "VT_W_INET_DIR_FAILED";
        case VT_W_INET_GETPROP_FAILED: return "VT_W_INET_GETPROP_FAILED";
        case VT_W_INET_SETPROP_FAILED: return "VT_W_INET_SETPROP_FAILED";
        case VT_W_INET_LOGONFAILED_BADAUTHSCHEME: return "VT_W_INET_LOGONFAILED_BADAUTHSCHEME";
        case VT_E_INET_OAUTH1_FETCHREQUESTTOKEN: return "VT_E_INET_OAUTH1_FETCHREQUESTTOKEN";
        case VT_E_INET_OAUTH1_FETCHACCESSTOKEN: return "VT_E_INET_OAUTH1_FETCHACCESSTOKEN";
        // Null rather than an empty text lets a caller tell an unlisted code apart and print its
        // number instead.
        default: return nullptr;
    }
}
