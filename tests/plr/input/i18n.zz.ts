<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zz">
<context>
    <name>PlrInputTest</name>
    <message>
        <source>Close</source>
        <translation>Zclose</translation>
    </message>
</context>
</TS>
