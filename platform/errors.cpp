#include "platform/errors.h"

#include <cerrno>

namespace tw::platform {

ErrorCode fromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EMSGSIZE: return ERROR_MORE_DATA;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOBUFS: return ERROR_NO_SYSTEM_RESOURCES;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

ErrorCode socketErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS:
    case EALREADY: return WSAEWOULDBLOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

ErrorCode lastSocketError() { return socketErrorFromErrno(errno); }

const char* errorName(ErrorCode code) {
  switch (code) {
    case ERROR_SUCCESS: return "success";
    case ERROR_FILE_NOT_FOUND: return "file not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case ERROR_GEN_FAILURE: return "device failure";
    case ERROR_NOT_SUPPORTED: return "not supported";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_BROKEN_PIPE: return "broken pipe";
    case ERROR_INSUFFICIENT_BUFFER: return "buffer too small";
    case ERROR_ALREADY_EXISTS: return "already exists";
    case ERROR_MORE_DATA: return "more data";
    case WAIT_TIMEOUT: return "timed out";
    case ERROR_NO_MORE_ITEMS: return "no more items";
    case ERROR_ELEVATION_REQUIRED: return "elevation required";
    case ERROR_OPERATION_ABORTED: return "operation aborted";
    case ERROR_IO_PENDING: return "I/O pending";
    case ERROR_CANCELLED: return "cancelled";
    case ERROR_NO_SYSTEM_RESOURCES: return "no system resources";
    case ERROR_INSUFFICIENT_BUFFER_SIZE: return "invalid user buffer";
    case WSAEINTR: return "interrupted";
    case WSAEWOULDBLOCK: return "would block";
    case WSAECONNRESET: return "connection reset";
    case WSAENOBUFS: return "no buffer space";
    case WSAETIMEDOUT: return "timeout";
    case WSAECONNREFUSED: return "connection refused";
    case WSAEHOSTUNREACH: return "host unreachable";
    case WSAENETUNREACH: return "network unreachable";
    case WSAENOTCONN: return "not connected";
    case WSAEADDRINUSE: return "address in use";
    case WSAHOST_NOT_FOUND: return "host not found";
    default: return "error";
  }
}

}  // namespace tw::platform
