// The smallest app: answers every request with a line of plain text.
'use strict';
exports = {
  handleRequest(request) {
    return {
      status: 200,
      headers: {'Content-Type': 'text/plain; charset=utf-8'},
      body: 'Hello, world!\n'
    };
  }
};
