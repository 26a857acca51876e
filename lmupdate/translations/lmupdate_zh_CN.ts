<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>LmUpdateApp</name>
    <message>
        <source>Lumora Update</source>
        <translation>Lumora 更新</translation>
    </message>
    <message>
        <source>Lumora update is available, do you want to install now ?</source>
        <translation>Lumora 有可用的更新，现在安装吗？</translation>
    </message>
    <message>
        <source>Lumora is currently running, close it and press &quot;Retry&quot;</source>
        <translation>Lumora 正在运行，请关闭它后按“重试”</translation>
    </message>
</context>
</TS>
