globalThis.order.push('module ran');
