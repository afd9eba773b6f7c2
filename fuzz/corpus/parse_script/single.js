{id: "d1", values: {t1: 1}}
