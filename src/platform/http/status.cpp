/*
 * Maps numeric HTTP status codes to reason phrases and moves a status through the error type.
 * StatusError attaches the code to an error as an HttpStatus detail, and StatusOf looks that
 * detail up again, so a function deep in a call chain can choose the answer without knowing about
 * responses.
 */
#include "platform/http/status.h"

namespace rezaza::platform::http {

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The empty text marks a code missing from the table, 418 for example, so a caller that prints
    // the phrase has to cope with "".
    default: return "";
  }
}

// The code is stored as given, without a range check or a look at StatusText.
base::Error StatusError(int code, std::string message) {
  return base::Error(std::move(message)).WithDetail(HttpStatus{code});
}

int StatusOf(const base::Error& err) {
  // An error built without StatusError has no such detail unless someone attached one, so an
  // ordinary failure comes out as 500.
  const HttpStatus* s = base::FindDetail<HttpStatus>(err);
  return s != nullptr ? s->code : kStatusInternalServerError;
}

}  // namespace rezaza::platform::http
