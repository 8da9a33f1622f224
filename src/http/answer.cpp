#include "http/answer.h"

namespace corvane::http {

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

HttpError StatusError(int status) { return HttpError{status, std::string(StatusText(status))}; }

std::string JsonText(const nlohmann::ordered_json& value, bool pretty) {
  std::string text =
      value.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  return text;
}

Answer Json(const Request& req, int status, const nlohmann::ordered_json& value) {
  Answer answer;
  answer.Status = status;
  answer.Header.Set("Content-Type", "application/json");
  answer.Body = JsonText(value, req.Pretty());
  return answer;
}

Answer JsonError(const Request& req, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = text;
  return Json(req, status, body);
}

Answer JsonMessage(const Request& req, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["message"] = text;
  return Json(req, status, body);
}

Answer JsonOk(const Request& req) {
  nlohmann::ordered_json body;
  body["status"] = "ok";
  return Json(req, 200, body);
}

Answer Empty(int status) {
  Answer answer;
  answer.Status = status;
  return answer;
}

Answer Text(int status, std::string body, std::string_view contentType) {
  Answer answer;
  answer.Status = status;
  answer.Header.Set("Content-Type", std::string(contentType));
  answer.Body = std::move(body);
  return answer;
}

Answer DefaultErrorAnswer(const Request& req, const HttpError& error) {
  int status = error.Status == 0 ? 500 : error.Status;
  if (req.IsHead()) return Empty(status);
  std::string_view message = error.Status == 0 ? StatusText(500) : std::string_view(error.Message);
  return JsonMessage(req, status, message);
}

}  // namespace corvane::http
