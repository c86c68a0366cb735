module.exports = {text: '日本語', length: '日本語'.length, emoji: '😀'.length};
