exports.partial = 1; this is not javascript
